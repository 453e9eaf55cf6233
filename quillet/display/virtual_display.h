// CVDsp: the emulated card terminal's display on the screen: a small dialog with the display line,
// an input field, OK and cancel, and timer 1 that ends a wait as a time-out. It sits minimised while
// idle and comes to the front of the process's windows only while it waits for the user.
#pragma once

#include <memory>
#include <string>

#include "quillet/display/kt_display.h"

class CDialog;

class CVDsp final : public C_KTDisplay {
public:
    // The display made on the process's UI thread and shown minimised; null without a desktop.
    static std::unique_ptr<CVDsp> Start();
    ~CVDsp() override;
    CVDsp(const CVDsp&) = delete;
    CVDsp& operator=(const CVDsp&) = delete;

    // Ends the dialog; a wait still running ends as cancelled. Later operations do nothing.
    void Close();

    void SetText(const std::string& text) override;
    void SetOkText(const std::string& text) override;
    void EnableOk() override;
    void DisableOk() override;
    void EnableCancel() override;
    void DisableCancel() override;
    void ShowInput() override;
    void HideInput() override;
    int GetInputNumber() override;
    void StartTimer(unsigned milliseconds) override;
    void PrepareWait() override;
    int WaitFor(unsigned milliseconds) override;
    void FinishWait() override;
    void Hide() override;

    // The dialog, for the tests that drive it as a user (on the UI thread only); null once closed.
    CDialog* Dialog() const;

    // Closes every display of the process (the library's unload).
    static void CloseAll();

    struct Shared;

private:
    CVDsp();
    std::shared_ptr<Shared> m_shared;
};
