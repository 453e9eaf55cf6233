/*
 * Shows the stored settings in the page's controls and turns the user's clicks into service
 * requests or the deletion of stored credentials. Refresh runs on each activation and sets texts,
 * states and visibility from the service's configuration, the internet data and the language
 * manager. The three action handlers call it again after a change or a failed request, so the page
 * goes back to what is stored, not what was clicked. It also fills m_languages, which
 * LanguageChosen indexes through the box's item data, so a choice relies on an earlier Refresh.
 */
#include "devcenter/pages/prop_page_extra.h"

#include "common/cardaccess/control_rights.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/wait_for_reader_change_names_dlg.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/online/internet_data.h"
#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"

// The captions stay empty here because Refresh sets them in the current language. The line about
// missing rights starts hidden until Refresh has checked the user.
CPropPageExtra::CPropPageExtra()
    : CPropertyPage({IDD_PP_EXTRA,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_EXTRA_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::GroupBox, IDC_EXTRA_GROUP_LANG, "", 70, 5, 252, 34},
                         {ControlKind::DropDownList, IDC_EXTRA_LANGUAGE, "", 78, 18, 180, 80},
                         {ControlKind::GroupBox, IDC_EXTRA_GROUP_NAMES, "", 70, 44, 252, 34},
                         {ControlKind::CheckBox, IDC_EXTRA_CTX_NAMES, "", 78, 58, 236, 10},
                         {ControlKind::GroupBox, IDC_EXTRA_GROUP_INET, "", 70, 83, 252, 46},
                         {ControlKind::Label, IDC_EXTRA_DELETE, "", 78, 97, 236, 10},
                         {ControlKind::Static, IDC_EXTRA_UNUSED_1, "", 78, 140, 10, 8, kStyleHidden},
                         {ControlKind::Static, IDC_EXTRA_UNUSED_2, "", 90, 140, 10, 8, kStyleHidden},
                         {ControlKind::Static, IDC_EXTRA_UNUSED_3, "", 102, 140, 10, 8, kStyleHidden},
                         {ControlKind::Static, IDC_EXTRA_NO_RIGHTS, "", 70, 152, 252, 20, kStyleHidden},
                     }}) {}

BOOL CPropPageExtra::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_EXTRA_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    return TRUE;
}

BOOL CPropPageExtra::OnSetActive() {
    // Filling the page on each activation, not once in OnInitDialog, picks up settings and
    // credentials that changed while another page was showing.
    Refresh();
    return CPropertyPage::OnSetActive();
}

void CPropPageExtra::Refresh() {
    CPcScSysConfig config;
    const bool configRead = CPcScReaderMgr::GetSysConfig(config) != FALSE;
    SetDlgItemText(IDC_EXTRA_GROUP_LANG, Text("DLG_PP_EXTRA_GROUP_LAB_LANG"));
    SetDlgItemText(IDC_EXTRA_GROUP_NAMES, Text("DLG_PP_EXTRA_GROUP_LAB_CTX_READER_NAMES"));
    SetDlgItemText(IDC_EXTRA_CTX_NAMES, Text("DLG_PP_EXTRA_LAB_CTX_READER_NAMES"));
    SetDlgItemText(IDC_EXTRA_GROUP_INET, Text("DLG_PP_EXTRA_GROUP_LAB_INET_DATA"));
    SetDlgItemText(IDC_EXTRA_DELETE, Text("DLG_PP_EXTRA_LAB_7"));
    // The option runs opposite to the box: 0 sets the check mark, any other value clears it. If
    // the configuration could not be read, the box is disabled further down, so the value shown
    // then cannot be clicked.
    CheckDlgButton(IDC_EXTRA_CTX_NAMES, config.m_nOptCtxReaderNames != 0 ? BST_UNCHECKED : BST_CHECKED);

    // The stored credentials are the user's own; the link deletes them only when there are some.
    CInternetData data;
    data.Load();
    const bool httpAuth = data.IsHttpAuthEnabled() != FALSE;
    auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_EXTRA_DELETE));
    if (httpAuth) {
        const bool user = data.HasUser() != FALSE;
        link->SetLink(user && configRead, user && configRead)
            .SetLinkCursor(user && configRead ? HyperlinkCursor() : LoadLinkCursor(IDC_CURSOR_NO_LINK));
        // The tool tip says what the link does, or why it is none.
        link->SetToolTip(Text(!user ? "DLG_PP_EXTRA_TOOLTIP_LAB_7_NO"
                              : configRead ? "DLG_PP_EXTRA_TOOLTIP_LAB_7"
                                           : "ERR_BUT_NO_RIGHTS_TOOLTIP"));
    }
    // The group frame and its link go together. With HTTP authentication off, the block above has
    // not set up the link, so it must not show.
    for (const int id : {IDC_EXTRA_GROUP_INET, IDC_EXTRA_DELETE}) GetDlgItem(id)->ShowWindow(httpAuth ? SW_SHOW : SW_HIDE);

    auto* box = dynamic_cast<CComboBox*>(GetDlgItem(IDC_EXTRA_LANGUAGE));
    box->ResetContent();
    // Holds the array's capacity for the call and serves as the number of entries afterwards.
    // Without this reset a second Refresh would pass the last count instead of 10.
    m_nLanguages = kMaxLanguages;
    GetLanguageManager().EnumLanguages(m_languages.data(), m_nLanguages);
    for (int i = 0; i < m_nLanguages; ++i) {
        const CLangFile& file = m_languages[static_cast<std::size_t>(i)];
        const int item = box->AddString(file.GetLanguageName());
        // The item data keeps the index into m_languages, so LanguageChosen does not depend on the
        // position the box gave the entry.
        box->SetItemData(item, static_cast<DWORD_PTR>(i));
        if (file.GetLanguageId() == GetLanguageManager().GetLanguageId()) box->SetCurSel(item);
    }
    // The service serves these two requests for administrators only.
    const bool mayChange = control_rights::CurrentUserMayMakeRequest("SET_PARAM_LANG_ID");
    SetDlgItemText(IDC_EXTRA_NO_RIGHTS, Text("DLG_PP_EXTRA_NO_RIGHTS"));
    GetDlgItem(IDC_EXTRA_NO_RIGHTS)->ShowWindow(mayChange ? SW_HIDE : SW_SHOW);
    // The one rights check made for the language request decides about the check box too. Both
    // controls also need a configuration that could be read.
    box->EnableWindow(configRead && mayChange);
    GetDlgItem(IDC_EXTRA_CTX_NAMES)->EnableWindow(configRead && mayChange);
}

void CPropPageExtra::LanguageChosen() {
    auto* box = dynamic_cast<CComboBox*>(GetDlgItem(IDC_EXTRA_LANGUAGE));
    const int item = box->GetCurSel();
    if (item < 0) return;
    const auto index = static_cast<std::size_t>(box->GetItemData(item));
    // Keeps the array access within the filled entries: with 3 languages, 0 to 2 pass. A negative
    // value would turn into a huge one in the cast and is refused as well.
    if (index >= static_cast<std::size_t>(m_nLanguages)) return;
    if (!CPcScReaderMgr::SetLangId(m_languages[index].GetLanguageId())) {
        // Nothing changed: the list shows the language that stays.
        AfxMessageBox(Text("DLG_PP_PV_ERR"), MB_OK | MB_ICONERROR);
        Refresh();
        return;
    }
    // The service has written the machine's language; the program reads it again.
    StartProgramLanguage();
    // Must follow the reload of the program language, as Refresh takes both its texts and the
    // selected list entry from it.
    Refresh();
    platform::ui::SetAppName(Text("APP_NAME_NORMAL"));
    // The window that holds the sheet reloads its own texts.
    if (CWnd* sheet = GetParent(); sheet && sheet->GetParent()) sheet->GetParent()->PostMessage(WM_EXTRA_TEXTS_CHANGED);
}

void CPropPageExtra::ReaderNamesClicked() {
    const int state = IsDlgButtonChecked(IDC_EXTRA_CTX_NAMES) == BST_CHECKED ? 1 : 0;
    // A checked box sends 1 here and 0 in the next request; a cleared one sends 0 and 1. Both
    // requests go out even if the first fails, so one of them may have taken effect when the error
    // shows. The Refresh at the end reads the configuration again for that reason.
    const BOOL friendly = CPcScReaderMgr::SetOptFriendlyReaderNames(state);
    const BOOL ctx = CPcScReaderMgr::SetOptCtxReaderNames(state != 0 ? 0 : 1);
    if (!friendly || !ctx) {
        AfxMessageBox(Text("DLG_PP_PV_ERR"), MB_OK | MB_ICONERROR);
    } else {
        // Time for the service to register the readers under their new names.
        CWaitForReaderChangeNamesDlg().DoModal();
    }
    Refresh();
}

void CPropPageExtra::DeleteCredentials() {
    if (AfxMessageBox(Text("DLG_PP_EXTRA_MSG_1"), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    CInternetData data;
    data.Load();
    data.DeleteCredentials();
    AfxMessageBox(Text("DLG_PP_EXTRA_MSG_2"), MB_OK | MB_ICONINFORMATION);
    // Asks again whether a user is stored; if none is left, the link is switched off and its tool
    // tip changes.
    Refresh();
}

void CPropPageExtra::OnSelChange(int id) {
    if (id == IDC_EXTRA_LANGUAGE) return LanguageChosen();
    CPropertyPage::OnSelChange(id);
}

BOOL CPropPageExtra::OnCommand(int id) {
    switch (id) {
        case IDC_EXTRA_CTX_NAMES:
            ReaderNamesClicked();
            return TRUE;
        case IDC_EXTRA_DELETE:
            SendMessage(WM_EXTRA_DELETE_CREDENTIALS);
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}

LRESULT CPropPageExtra::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_EXTRA_TEXTS_CHANGED has the same number, WM_USER + 1, but is posted to the sheet's parent
    // window. Sending it to this page would start the deletion.
    if (message == WM_EXTRA_DELETE_CREDENTIALS) {
        DeleteCredentials();
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}
