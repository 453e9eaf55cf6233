/*
 * Polls for a reader with a one-shot timer that OnTimer stops and sets again itself. Readers are
 * set up only when the PnP id differs from the last one seen, which keeps an unchanged tick cheap.
 */
#include "devcenter/shell/wait_for_ct_dlg.h"

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "devcenter/shell/lang_text.h"

namespace {


constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 300;

}  // namespace

CWaitForCtDlg::CWaitForCtDlg()
    : CDialog({IDD_WAIT_FOR_CT,
               "",
               220,
               80,
               {
                   {ControlKind::GroupBox, IDC_WAIT_GROUP, "", 7, 7, 206, 46},
                   {ControlKind::Label, IDC_WAIT_STATUS, "", 14, 20, 192, 28},
                   {ControlKind::PushButton, IDCANCEL, "", 163, 59, 50, 14},
               }}) {}

BOOL CWaitForCtDlg::OnInitDialog() {
    SetWindowText(Text("DLG_WAIT_FOR_CT_WND_TITLE"));
    SetDlgItemText(IDC_WAIT_GROUP, Text("DLG_WAIT_FOR_CT_GROUP_LAB"));
    SetDlgItemText(IDCANCEL, Text("DLG_WAIT_FOR_CT_BUT_CANCEL"));
    SetTimer(kPollTimer, kPollMs);
    return TRUE;
}

void CWaitForCtDlg::OnTimer(UINT_PTR id) {
    if (id != kPollTimer) return CDialog::OnTimer(id);
    // Stopped first so that no further tick arrives while the readers are being set up.
    KillTimer(kPollTimer);
    const std::string pnpId = CPcScReaderMgr::GetPnpId();
    // m_lastPnpId starts as "Start", so the first tick normally counts as a change and sets the
    // status text.
    if (pnpId != m_lastPnpId) {
        m_lastPnpId = pnpId;
        if (pnpId.empty()) {
            SetDlgItemText(IDC_WAIT_STATUS, Text("DLG_WAIT_FOR_CT_STAT_ERROR"));
        } else {
            CPcScReaderMgr readers;
            readers.Setup(FALSE, FALSE, 2);
            if (readers.GetCount() > 0) {
                // Returns without setting the timer again, since the dialog is finished.
                EndDialog(IDOK);
                return;
            }
            SetDlgItemText(IDC_WAIT_STATUS, Text("DLG_WAIT_FOR_CT_STAT_NO_READER"));
        }
    }
    SetTimer(kPollTimer, kPollMs);
}
