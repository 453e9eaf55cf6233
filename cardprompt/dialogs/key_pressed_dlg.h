// CKeyPressedDlg: the warning that flashes for two seconds when PC keys are pressed during a PIN entry
// that belongs on the reader's keypad. Made on first use, only hidden afterwards; every further key
// keeps it up until two seconds after the last one.
#pragma once

#include "platform/ui/dialog.h"

inline constexpr int IDD_KEY_PRESSED_DLG = 137;
inline constexpr int IDC_KEY_PRESSED_LABEL = 1003;
inline constexpr int IDC_KEY_PRESSED_GROUP = 1005;

class CKeyPressedDlg : public CDialog {
public:
    static constexpr UINT kHideDelayMs = 2000;

    CKeyPressedDlg();

    // Shows the warning (made at the first call, without parent) and restarts the hide timer.
    void Show(CWnd* parent);
    bool IsShown() const { return m_bCreated && IsWindowVisible(); }

    void OnTimer(UINT_PTR id) override;

private:
    bool m_bCreated = false;
};
