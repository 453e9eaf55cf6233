// CMainWndModeC0: the "/C0" run's window. It waits until the running device manager has ended
// (this user's "Running" mutex, which a window title could not prove), gives its process five more
// seconds, then replaces the installed program by the checked new one from the "C1" folder and
// starts it with "/C1". An error is shown as a message box; cancelling before the copy replaces
// nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_MAIN_C0 = 185;
inline constexpr int IDC_C0_MESSAGE = 1144;
inline constexpr int IDC_C0_PROGRESS = 1098;

class CMainWndModeC0 : public CDialog {
public:
    CMainWndModeC0();
    ~CMainWndModeC0() override;

    // Copies and restarts; shows an error.
    void ReplaceProgram();
    // The code of the last replacement (0: none or success).
    int GetResult() const { return m_nResult; }

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;
    // Ends the wait cursor and closes the window; nothing is replaced.
    void OnCancel() override;

private:
    void Advance();
    bool OldProgramEnded();

    int m_nProgress = 0;
    int m_nResult = 0;
    HANDLE m_hRunning = nullptr;
    // Shown from the window's start until it closes.
    std::optional<CWaitCursor> m_waitCursor;
};
