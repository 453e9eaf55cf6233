/*
 * Runs two modal notices that a user can silence, each storing that choice under HKEY_CURRENT_USER
 * as soon as the check box is clicked. The two stored values have opposite senses: CInfoDlg's
 * notice is silenced by 0, the other one by a non-zero value. ShowInfoDialog looks at its value
 * before it builds a dialog, while CMsgPreConnectedReadersDlg looks only during its own
 * initialisation and then ends itself. Links in both are opened through OpenForUser and leave the
 * dialog open.
 */
#include "devcenter/shell/info_dlg.h"

#include "common/system/registry_values.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"

namespace {

using registry_values::Root;


// Null when the control is missing or is not a label; callers test the result before using it.
CLabel* LabelOf(CDialog& dialog, int id) { return dynamic_cast<CLabel*>(dialog.GetDlgItem(id)); }

}  // namespace

CInfoDlg::CInfoDlg()
    : CDialog({IDD_INFO_DLG,
               "Hinweis",
               280,
               190,
               {
                   {ControlKind::Picture, IDC_STATIC, "", 7, 7, 32, 32},
                   {ControlKind::Label, IDC_INFO_HEADER, "", 46, 10, 226, 24},
                   {ControlKind::GroupBox, IDC_INFO_GROUP, "", 7, 40, 266, 104},
                   {ControlKind::Edit, IDC_INFO_MESSAGE, "", 14, 52, 252, 72, kStyleMultiLine | kStyleReadOnly | kStyleWordWrap},
                   {ControlKind::Label, IDC_INFO_LINK, "", 14, 128, 252, 10},
                   {ControlKind::CheckBox, IDC_DONT_SHOW_AGAIN, "", 7, 150, 266, 12},
                   {ControlKind::DefPushButton, IDOK, "OK", 169, 170, 50, 14},
                   {ControlKind::PushButton, IDCANCEL, "Abbrechen", 223, 170, 50, 14},
               }}) {}

// Copies the public text fields into the controls once, so they must be set before DoModal, as
// ShowInfoDialog does; a later change to a field would not show.
BOOL CInfoDlg::OnInitDialog() {
    SetWindowText(m_title);
    if (CLabel* header = LabelOf(*this, IDC_INFO_HEADER)) {
        header->SetFontBold(TRUE);
        header->SetWindowText(m_header);
    }
    SetDlgItemText(IDC_INFO_MESSAGE, m_message);
    SetDlgItemText(IDC_INFO_GROUP, m_group);
    SetDlgItemText(IDC_DONT_SHOW_AGAIN, Text("DLG_INFO_CHECKBOX"));
    if (CLabel* link = LabelOf(*this, IDC_INFO_LINK)) {
        link->SetWindowText(Text("DLG_INFO_LAB_MORE_INFO"));
        link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    }
    // Without a value name there is nowhere to store the choice, so the box is hidden and the
    // write in OnCommand is not offered.
    if (m_valueName.empty()) GetDlgItem(IDC_DONT_SHOW_AGAIN)->ShowWindow(SW_HIDE);
    if (!m_showCancel) GetDlgItem(IDCANCEL)->ShowWindow(SW_HIDE);
    SetDlgItemText(IDCANCEL, Text("DLG_CANCEL"));
    return TRUE;
}

BOOL CInfoDlg::OnCommand(int id) {
    if (id == IDC_INFO_LINK) {
        OpenForUser(m_url);
        return TRUE;
    }
    if (id == IDC_DONT_SHOW_AGAIN) {
        m_dontShowAgain = IsDlgButtonChecked(IDC_DONT_SHOW_AGAIN) == BST_CHECKED;
        // Written at the click and not at OK, so the choice stays even if the user then cancels.
        // The sense is inverted: a ticked box stores 0, clearing it again stores 1.
        if (!registry_values::WriteDword(Root::User, kNoticeKey, m_valueName, m_dontShowAgain ? 0 : 1))
            MessageBox("Error setting Registry value", {}, MB_OK | MB_ICONERROR);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

int ShowInfoDialog(const std::string& title, const std::string& header, const std::string& group,
                   const std::string& message, const std::string& url, const std::string& valueName,
                   BOOL showCancel) {
    // The default of 1 makes a user without a stored value see the notice. The result 3 differs
    // from IDOK (1) and IDCANCEL (2), so a caller can tell a silenced notice from an answered one.
    if (!valueName.empty() && registry_values::GetDword(Root::User, kNoticeKey, valueName, 1) == 0) return 3;
    CInfoDlg dialog;
    dialog.m_title = title;
    dialog.m_header = header;
    dialog.m_group = group;
    dialog.m_message = message;
    dialog.m_url = url;
    dialog.m_valueName = valueName;
    dialog.m_showCancel = showCancel;
    return dialog.DoModal();
}

CMsgPreConnectedReadersDlg::CMsgPreConnectedReadersDlg(int kind)
    : CDialog({IDD_PRE_CONNECTED_DLG,
               "",
               260,
               130,
               {
                   {ControlKind::Picture, IDC_STATIC, "", 7, 7, 32, 32},
                   {ControlKind::GroupBox, IDC_PRE_GROUP, "", 46, 7, 207, 80},
                   {ControlKind::Label, IDC_PRE_STATUS, "", 53, 19, 193, 50},
                   {ControlKind::Label, IDC_PRE_LINK, "", 53, 72, 193, 10},
                   {ControlKind::CheckBox, IDC_DONT_SHOW_AGAIN, "", 7, 92, 246, 12},
                   {ControlKind::DefPushButton, IDOK, "OK", 203, 109, 50, 14},
               }}),
      m_kind(kind) {}

BOOL CMsgPreConnectedReadersDlg::OnInitDialog() {
    SetWindowText(Text("APP_NAME_NORMAL"));
    CLabel* link = LabelOf(*this, IDC_PRE_LINK);
    // The kind selects a family of text keys: kind 1 looks up "DLG_MANTIS_1251_LAB_GROUP" for the
    // group title. With another kind the texts and m_url stay empty.
    if (m_kind == 0 || m_kind == 1) {
        const std::string prefix = m_kind == 0 ? "DLG_PRE_CONNECTED_" : "DLG_MANTIS_1251_";
        SetDlgItemText(IDC_PRE_GROUP, Text((prefix + "LAB_GROUP").c_str()));
        SetDlgItemText(IDC_PRE_STATUS, Text((prefix + "LAB_STATUS").c_str()));
        if (link) {
            link->SetWindowText(Text((prefix + "LAB_LINK").c_str()));
            link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
        }
        m_url = Text((prefix + "LINK_URL").c_str());
    }
    if (m_kind == 1) {
        m_valueName = "DontShowMantis1251";
        SetDlgItemText(IDC_DONT_SHOW_AGAIN, Text("DLG_MANTIS_1251_CB_DONT_SHOW_AGAIN"));
        // Here a missing value counts as 0, meaning not silenced. A silenced notice ends from
        // within its initialisation, and its result is IDCANCEL, with no separate code as in
        // ShowInfoDialog.
        if (registry_values::GetDword(Root::User, kControlCenterUserKey, m_valueName, 0) != 0) EndDialog(IDCANCEL);
    } else {
        // m_valueName stays empty on this path, which is also what OnCommand tests before it
        // writes.
        GetDlgItem(IDC_DONT_SHOW_AGAIN)->ShowWindow(SW_HIDE);
    }
    return TRUE;
}

BOOL CMsgPreConnectedReadersDlg::OnCommand(int id) {
    if (id == IDC_PRE_LINK) {
        // An empty address is possible for kinds without texts; the click is then consumed without
        // opening anything.
        if (!m_url.empty()) OpenForUser(m_url);
        return TRUE;
    }
    if (id == IDC_DONT_SHOW_AGAIN && !m_valueName.empty()) {
        // Stores 1 for ticked and 0 for cleared, matching the non-zero test in OnInitDialog;
        // swapping the two numbers would silence the notice for those who want it.
        registry_values::WriteDword(Root::User, kControlCenterUserKey, m_valueName,
                                    IsDlgButtonChecked(IDC_DONT_SHOW_AGAIN) == BST_CHECKED ? 1 : 0);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

int ShowPreConnectedReadersNotice(int kind) {
    CMsgPreConnectedReadersDlg dialog(kind);
    return dialog.DoModal();
}
