/*
 * Ties a check box to the stored "UseBiometricPv" setting and a link to the enrolment wizard. The
 * stored value leads: ShowSetting copies it into the box at each activation and after each click,
 * and the page keeps no copy of its own. The wizard link goes through a message to the page
 * itself, which WindowProc answers by running the wizard modally.
 */
#include "devcenter/pages/prop_page_biometrics.h"

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/prop_sheet_wz_bio.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"

CPropPageBiometrics::CPropPageBiometrics()
    : CPropertyPage({IDD_PP_BIOMETRICS,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_BIO_PAGE_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::GroupBox, IDC_BIO_PAGE_GROUP, "", 70, 7, 253, 70},
                         {ControlKind::CheckBox, IDC_BIO_PAGE_USE, "", 80, 24, 236, 20},
                         {ControlKind::Label, IDC_BIO_PAGE_WIZARD, "", 80, 54, 236, 10},
                     }}) {}

BOOL CPropPageBiometrics::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_BIO_PAGE_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    // Only the behaviour of the link is set here; its text follows in OnSetActive.
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_BIO_PAGE_WIZARD)))
        link->SetLink(TRUE, TRUE).SetLinkCursor(LoadLinkCursor(IDC_CURSOR_HAND_BIO));
    return TRUE;
}

BOOL CPropPageBiometrics::OnSetActive() {
    SetWindowText(Text("DLG_PP_BIOMETRIC_WND_TITLE"));
    SetDlgItemText(IDC_BIO_PAGE_GROUP, Text("DLG_PP_BIOMETRIC_LAB_1"));
    SetDlgItemText(IDC_BIO_PAGE_USE, Text("DLG_PP_BIOMETRIC_LAB_2"));
    SetDlgItemText(IDC_BIO_PAGE_WIZARD, Text("DLG_PP_BIOMETRIC_LAB_ASSISTENT"));
    // Reads the setting again, as it may have changed while another page was in front.
    ShowSetting();
    return CPropertyPage::OnSetActive();
}

void CPropPageBiometrics::ShowSetting() {
    CheckDlgButton(IDC_BIO_PAGE_USE, CReaderPortMgr::GetUseBiometricPv() ? BST_CHECKED : BST_UNCHECKED);
}

BOOL CPropPageBiometrics::OnCommand(int id) {
    if (id == IDC_BIO_PAGE_USE) {
        // The box already shows its new state when the command arrives, so that state is what gets
        // stored, at once and without an Apply step.
        CReaderPortMgr::SetUseBiometricPv(IsDlgButtonChecked(IDC_BIO_PAGE_USE) == BST_CHECKED ? 1 : 0);
        // What the machine keeps, also when the write was refused.
        ShowSetting();
        return TRUE;
    }
    if (id == IDC_BIO_PAGE_WIZARD) {
        // SendMessage returns only after the wizard has closed, so the click is not finished
        // before that.
        SendMessage(WM_RUN_WIZARD);
        return TRUE;
    }
    return CPropertyPage::OnCommand(id);
}

LRESULT CPropPageBiometrics::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_RUN_WIZARD) {
        // The page is handed over as parent, and the wizard object lives just for this one run.
        CPropSheetWzBio wizard(Text("DLG_PPWZ_BIO_TITLE"), this);
        wizard.DoModal();
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}
