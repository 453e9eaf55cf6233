/*
 * Asks the user for a name and password when a server or proxy demands them. CHttpAuthPrompt::Ask
 * fills a CHttpAuthDlg with the known values, runs it modally and copies the input back only when
 * the user confirms. In between, the values live in the dialog's members: OnInitDialog moves them
 * into the controls and OnOK reads them out again.
 */
#include "devcenter/updates/online/http_auth_dlg.h"

#include "common/system/su_lang_mgr.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"

namespace {

// The texts are empty here because OnInitDialog fills them in the program's language. A control
// added here needs its text there.
DialogTemplate AuthTemplate() {
    return {IDD_HTTP_AUTH,
            "",
            260,
            190,
            {
                {ControlKind::GroupBox, IDC_STATIC, "", 7, 4, 246, 52},
                {ControlKind::Picture, IDC_AUTH_STATUS_ICON, "", 14, 14, 20, 20},
                {ControlKind::Static, 1183, "", 40, 14, 206, 10},
                {ControlKind::Static, 1184, "", 40, 28, 80, 10},
                {ControlKind::Label, IDC_AUTH_STATUS, "", 122, 28, 60, 10},
                {ControlKind::Static, 1188, "", 40, 40, 206, 10},
                {ControlKind::GroupBox, IDC_AUTH_GROUP, "", 7, 60, 246, 104},
                {ControlKind::Static, 1185, "", 14, 74, 60, 10},
                {ControlKind::Edit, IDC_AUTH_USER, "", 80, 72, 164, 13},
                {ControlKind::Static, 1186, "", 14, 92, 60, 10},
                {ControlKind::Edit, IDC_AUTH_PASSWORD, "", 80, 90, 164, 13, kStylePassword},
                {ControlKind::CheckBox, IDC_AUTH_REMEMBER, "", 14, 110, 230, 10},
                {ControlKind::Static, IDC_AUTH_HINT, "", 14, 124, 230, 10},
                {ControlKind::Static, 1187, "", 14, 138, 230, 20},
                {ControlKind::DefPushButton, IDOK, "", 140, 170, 54, 14},
                {ControlKind::PushButton, IDC_AUTH_CANCEL, "", 199, 170, 54, 14},
            }};
}

}  // namespace

CHttpAuthDlg::CHttpAuthDlg(CWnd* parent) : CDialog(AuthTemplate(), parent) {}

BOOL CHttpAuthDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(LanguageTextOrKey("DLG_INT_AUTH_WINTEXT"));
    // The position in this array selects the language key: 1183 gets number 1, 1188 number 6 and
    // the hint number 8. Reordering the entries would swap texts, and a further entry also needs a
    // higher loop limit.
    const int labels[] = {1183, 1184, 1185, 1186, 1187, 1188, IDC_AUTH_REMEMBER, IDC_AUTH_HINT};
    for (int i = 0; i < 8; ++i)
        SetDlgItemText(labels[i], LanguageTextOrKey("DLG_INT_AUTH_LAB_" + std::to_string(i + 1)));
    SetDlgItemText(IDOK, LanguageTextOrKey("DLG_INT_AUTH_BUT_RETRY"));
    SetDlgItemText(IDC_AUTH_CANCEL, LanguageTextOrKey("DLG_INT_AUTH_BUT_CANCEL"));
    SetDlgItemText(IDC_AUTH_GROUP, LanguageTextOrKey("DLG_INT_AUTH_LAB_SEC_1"));
    // The cast gives null when the control is missing or is not a CLabel; the status is then shown
    // without bold type.
    if (auto* status = dynamic_cast<CLabel*>(GetDlgItem(IDC_AUTH_STATUS))) status->SetFontBold(TRUE);
    SetDlgItemText(IDC_AUTH_STATUS, std::to_string(m_nStatusCode));
    SetDlgItemText(IDC_AUTH_USER, m_strUser);
    SetDlgItemText(IDC_AUTH_PASSWORD, m_strPassword);
    // The box starts empty whatever m_bRemember holds, so remembering has to be chosen each time.
    CheckDlgButton(IDC_AUTH_REMEMBER, BST_UNCHECKED);
    return TRUE;
}

// The input is copied into the members before the base class ends the dialog, since Ask reads the
// members afterwards.
void CHttpAuthDlg::OnOK() {
    m_strUser = GetDlgItemText(IDC_AUTH_USER);
    m_strPassword = GetDlgItemText(IDC_AUTH_PASSWORD);
    m_bRemember = IsDlgButtonChecked(IDC_AUTH_REMEMBER) == BST_CHECKED ? TRUE : FALSE;
    CDialog::OnOK();
}

BOOL CHttpAuthDlg::OnCommand(int id) {
    if (id == IDC_AUTH_CANCEL) {
        // The button has its own number, 8, and is turned into IDCANCEL here, so that Ask's caller
        // sees an ordinary cancel.
        EndDialog(IDCANCEL);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

int CHttpAuthPrompt::Ask(int status, std::string& user, std::string& password, BOOL& remember) {
    CHttpAuthDlg dialog(m_pParent);
    dialog.m_nStatusCode = status;
    dialog.m_nAttempt = 1;
    dialog.m_strUser = user;
    dialog.m_strPassword = password;
    const int result = dialog.DoModal();
    // Without a confirmation the caller's three values stay as they were.
    if (result == IDOK) {
        user = dialog.m_strUser;
        password = dialog.m_strPassword;
        remember = dialog.m_bRemember;
    }
    // The dialog's copy of the password is overwritten on both paths, confirmed or not. The
    // caller's string keeps its content.
    std::fill(dialog.m_strPassword.begin(), dialog.m_strPassword.end(), '\0');
    return result;
}
