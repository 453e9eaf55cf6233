/*
 * Runs a fixed wait on one timer: OnInitDialog resets the step and starts the timer, each of its
 * ticks moves the bar and counts up, and the tick that passes kLastStep stops the timer and ends
 * the dialog.
 */
#include "devcenter/pages/wait_for_reader_change_names_dlg.h"

#include "common/system/su_lang_mgr.h"
#include "platform/ui/progress_ctrl.h"

namespace {

constexpr UINT_PTR kStepTimer = 1;

}  // namespace

CWaitForReaderChangeNamesDlg::CWaitForReaderChangeNamesDlg()
    : CDialog({IDD_WAIT_FOR_READER_CHANGE_NAMES,
               "",
               220,
               52,
               {
                   {ControlKind::GroupBox, IDC_CH_NAMES_GROUP, "", 7, 7, 206, 38},
                   {ControlKind::ProgressBar, IDC_CH_NAMES_PROGRESS, "", 14, 22, 192, 12},
               },
               kDlgNoSystemMenu}) {}

BOOL CWaitForReaderChangeNamesDlg::OnInitDialog() {
    SetWindowText(GetLanguageManager().GetText("APP_NAME_NORMAL"));
    SetDlgItemText(IDC_CH_NAMES_GROUP, GetLanguageManager().GetText("DLG_WAIT_FOR_READER_CH_NAMES_GRP"));
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_CH_NAMES_PROGRESS))) bar->SetRange32(0, kLastStep);
    m_step = 0;
    SetTimer(kStepTimer, kStepMs);
    return TRUE;
}

void CWaitForReaderChangeNamesDlg::OnTimer(UINT_PTR id) {
    if (id != kStepTimer) return CDialog::OnTimer(id);
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_CH_NAMES_PROGRESS))) bar->SetPos(m_step);
    // Counted after the bar is set, so the full bar is still drawn: tick 1 shows 0, tick 71 shows
    // 70 and raises m_step to 71, ending the wait after about 7.1 seconds.
    if (++m_step > kLastStep) {
        KillTimer(kStepTimer);
        EndDialog(IDOK);
    }
}
