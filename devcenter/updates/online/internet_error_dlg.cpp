/*
 * Shows a failed transfer's code and text and reports the user's choice as the id the dialog ends
 * with. The template gives positions and ids but no texts; OnInitDialog fills them in from the
 * language texts and from the two values the constructor stored. OnCommand handles the browser
 * button itself and leaves the other ids to CDialog.
 */
#include "devcenter/updates/online/internet_error_dlg.h"

#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/online/calling_home_page.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/label.h"

namespace {

DialogTemplate ErrorTemplate() {
    return {IDD_INTERNET_ERROR,
            "",
            280,
            150,
            {
                {ControlKind::Static, 1183, "", 10, 8, 260, 10},
                {ControlKind::Label, IDC_HTTP_ERROR_TEXT, "", 10, 22, 260, 30},
                {ControlKind::Static, IDC_HTTP_ERROR_CODE, "", 10, 54, 260, 10},
                {ControlKind::Static, 1184, "", 10, 70, 260, 10},
                {ControlKind::Static, 1185, "", 10, 84, 260, 10},
                {ControlKind::Static, 1186, "", 10, 96, 260, 10},
                {ControlKind::Static, 1187, "", 10, 108, 260, 10},
                {ControlKind::DefPushButton, IDOK, "", 92, 128, 56, 14},
                {ControlKind::PushButton, IDC_HTTP_BROWSER, "", 153, 128, 56, 14},
                {ControlKind::PushButton, IDCANCEL, "", 214, 128, 56, 14},
            }};
}

}  // namespace

CInternetErrorDlg::CInternetErrorDlg(DWORD errorCode, std::string errorText, CWnd* parent)
    : CDialog(ErrorTemplate(), parent), m_dwErrorCode(errorCode), m_strErrorText(std::move(errorText)) {}

BOOL CInternetErrorDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(LanguageTextOrKey("DLG_HTTP_ERR_WND_TEXT"));
    // The five ids from 1183 to 1187 must stay consecutive: 1183 gets DLG_HTTP_LAB_1 and 1187 gets
    // DLG_HTTP_LAB_5.
    for (int i = 0; i < 5; ++i) SetDlgItemText(1183 + i, LanguageTextOrKey("DLG_HTTP_LAB_" + std::to_string(i + 1)));
    SetDlgItemText(IDOK, LanguageTextOrKey("DLG_HTTP_BUT_RETRY"));
    SetDlgItemText(IDC_HTTP_BROWSER, LanguageTextOrKey("DLG_HTTP_BUT_BROWSER"));
    SetDlgItemText(IDCANCEL, LanguageTextOrKey("DLG_HTTP_BUT_CANCEL"));
    // The cast gives null when the control is absent or not a CLabel; then only the bold font is
    // left out.
    if (auto* text = dynamic_cast<CLabel*>(GetDlgItem(IDC_HTTP_ERROR_TEXT))) text->SetFontBold(TRUE);
    SetDlgItemText(IDC_HTTP_ERROR_TEXT, m_strErrorText);
    SetDlgItemText(IDC_HTTP_ERROR_CODE, FillLanguageText("DLG_HTTP_LAB_ERR_DESC", {std::to_string(m_dwErrorCode)}));
    return TRUE;
}

BOOL CInternetErrorDlg::OnCommand(int id) {
    if (id == IDC_HTTP_BROWSER) {
        OpenForUser(kDriverDownloadPage);
        // Ending with the button's own id, 8, lets the caller tell this choice from IDOK and
        // IDCANCEL.
        EndDialog(IDC_HTTP_BROWSER);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}
