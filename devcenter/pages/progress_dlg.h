// CProgressDlg: the small window a page shows while it fills (the Status and Components pages):
// made hidden with its owner, started with the number of steps, advanced one step at a time; each
// step lets the window's messages run, so the bar moves while the page works.
#pragma once

#include "platform/ui/dialog.h"

inline constexpr int IDD_PROGRESS = 220;
inline constexpr int IDC_PROGRESS_BAR = 1098;
inline constexpr int IDC_PROGRESS_GROUP = 1213;

class CProgressDlg : public CDialog {
public:
    CProgressDlg();

    // Shows the texts and sets the bar to 0 of `steps`.
    void Start(int steps);
    void Step();
    unsigned short GetStepsDone() const { return m_done; }

private:
    int m_steps = 100;
    unsigned short m_done = 0;
};
