/*
 * Drives a progress bar from a count the dialog keeps itself; Start comes before each run of
 * steps, since it zeroes that count.
 */
#include "devcenter/pages/progress_dlg.h"

#include "common/system/su_lang_mgr.h"
#include "platform/ui/progress_ctrl.h"

CProgressDlg::CProgressDlg()
    : CDialog({IDD_PROGRESS,
               "",
               200,
               50,
               {
                   {ControlKind::GroupBox, IDC_PROGRESS_GROUP, "", 7, 4, 186, 38},
                   {ControlKind::ProgressBar, IDC_PROGRESS_BAR, "", 14, 20, 172, 12},
               },
               kDlgToolWindow}) {}

void CProgressDlg::Start(int steps) {
    m_steps = steps;
    m_done = 0;
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS_BAR))) {
        bar->SetRange32(0, steps);
        bar->SetStep(1);
        bar->SetPos(0);
    }
    SetWindowText(GetLanguageManager().GetText("DLG_PROGRESS_WND_TITLE"));
    SetDlgItemText(IDC_PROGRESS_GROUP, GetLanguageManager().GetText("DLG_PROGRESS_BLOCK_1"));
}

void CProgressDlg::Step() {
    // Counts even without a bar control, so a caller looping on GetStepsDone still ends.
    ++m_done;
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS_BAR))) bar->SetPos(m_done);
    // Waiting timers and clicks are handled here, in the middle of the caller's work.
    platform::ui::PumpWaitingMessages();
}
