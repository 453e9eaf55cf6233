// What the emulated card terminal shows on the screen and asks there: the virtual display's operations
// as the terminal drives them (text, buttons, input field, timer, a wait for the user's answer). The
// on-screen display implements it; tests and the demo put in one that answers by itself, through the
// factory. Without a desktop there is none, and the terminal then asks nothing on the screen.
#pragma once

#include <functional>
#include <memory>
#include <string>

class C_KTDisplay {
public:
    // What ended a wait.
    enum Result { kOk = 0, kCancel = 1, kTimer = 2, kShown = 3 };

    virtual ~C_KTDisplay() = default;
    virtual void SetText(const std::string& text) = 0;
    virtual void SetOkText(const std::string& text) = 0;
    virtual void EnableOk() = 0;
    virtual void DisableOk() = 0;
    virtual void EnableCancel() = 0;
    virtual void DisableCancel() = 0;
    virtual void ShowInput() = 0;
    virtual void HideInput() = 0;
    // The input field's text as a decimal number (not a number: 0).
    virtual int GetInputNumber() = 0;
    virtual void StartTimer(unsigned milliseconds) = 0;
    // A wait for the user in three steps: the display comes forward with the focus; then OK, cancel
    // or the timer ends it (kShown while none did within `milliseconds`); then the OK text is "Ok"
    // again, both buttons are off, the input field hidden and the foreground given back.
    virtual void PrepareWait() = 0;
    virtual int WaitFor(unsigned milliseconds) = 0;
    virtual void FinishWait() = 0;
    // While the PIN pad is in use the display steps aside.
    virtual void Hide() = 0;

    // The whole wait; a display's timer is what bounds it.
    int WaitForResult() {
        PrepareWait();
        int result = kShown;
        while (result == kShown) result = WaitFor(1000);
        FinishWait();
        return result;
    }
};

using KtDisplayFactory = std::function<std::unique_ptr<C_KTDisplay>()>;

// The factory in use. Tests and the demo install theirs; an empty one restores the product's, which
// makes the on-screen display when the process has a desktop. Gives the one installed before.
KtDisplayFactory SetKtDisplayFactory(KtDisplayFactory factory);
std::unique_ptr<C_KTDisplay> MakeKtDisplay();
