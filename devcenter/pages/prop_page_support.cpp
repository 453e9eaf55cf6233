/*
 * Fills the support page from the edition data and the language texts, and builds the support form
 * as a local HTML page. OnInitDialog sets what stays fixed for the window's life; OnSetActive sets
 * the texts again and calls GeneratePage, which turns the template into the user's copy. The
 * outcome is kept in m_pagePath, and OnCommand opens the form only if that path is not empty.
 */
#include "devcenter/pages/prop_page_support.h"

#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/support_page.h"
#include "devcenter/pages/user_page_folder.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/label.h"

namespace {

constexpr std::size_t kTemplateLimit = 8192;

// Gives null if the control is missing or is not a CLabel, so callers test the result before they
// use it.
CLabel* LabelOf(CDialog& dialog, int id) { return dynamic_cast<CLabel*>(dialog.GetDlgItem(id)); }

}  // namespace

CPropPageSupport::CPropPageSupport()
    : CPropertyPage({IDD_PP_SUPPORT,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_SUPPORT_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::Label, IDC_SUPPORT_HEADER, "", 77, 12, 240, 20},
                         {ControlKind::Label, IDC_SUPPORT_PHONE_LABEL, "", 77, 40, 80, 10},
                         {ControlKind::Label, IDC_SUPPORT_PHONE, "", 160, 40, 150, 10},
                         {ControlKind::Label, IDC_SUPPORT_ONLINE_LABEL, "", 77, 60, 80, 10},
                         {ControlKind::Label, IDC_SUPPORT_FORM, "", 160, 60, 160, 20},
                         {ControlKind::Label, IDC_SUPPORT_MANUAL, "", 77, 90, 240, 10},
                     }}) {}

BOOL CPropPageSupport::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_SUPPORT_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    const auto& data = CEditionDataMgr::GetEditionData();
    SetDlgItemText(IDC_SUPPORT_PHONE, data.m_strSupportPhone);
    if (CLabel* phone = LabelOf(*this, IDC_SUPPORT_PHONE)) phone->SetFontBold(TRUE);
    // Only whether this is empty matters later: OnSetActive takes the visible label from the
    // language file and leaves it blank if the edition has none.
    m_phoneLabel = data.m_strSupportPhoneLabel;
    // Without a support URL the form link and its caption stay hidden, since no later step shows
    // them again. GeneratePage still runs.
    if (data.m_strSupportUrl.empty()) {
        for (const int id : {IDC_SUPPORT_FORM, IDC_SUPPORT_ONLINE_LABEL})
            if (CWnd* control = GetDlgItem(id)) control->ShowWindow(SW_HIDE);
    }
    if (CLabel* manual = LabelOf(*this, IDC_SUPPORT_MANUAL))
        manual->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    return TRUE;
}

BOOL CPropPageSupport::OnSetActive() {
    SetWindowText(Text("DLG_PP_SUPPORT_WND_TITLE"));
    SetDlgItemText(IDC_SUPPORT_HEADER, Text("DLG_PP_SUPPORT_HEADER"));
    SetDlgItemText(IDC_SUPPORT_PHONE_LABEL, m_phoneLabel.empty() ? std::string() : Text("DLG_PP_SUPPORT_LAB_TELEFON"));
    SetDlgItemText(IDC_SUPPORT_ONLINE_LABEL, Text("DLG_PP_SUPPORT_LAB_ONLINE"));
    SetDlgItemText(IDC_SUPPORT_MANUAL, Text("DLG_PP_SUPPORT_MANUAL"));
    GeneratePage();
    return CPropertyPage::OnSetActive();
}

void CPropPageSupport::GeneratePage() {
    // Cleared first, so a failed read or write leaves no path from an earlier activation that a
    // click could open.
    m_pagePath.clear();
    CLabel* form = LabelOf(*this, IDC_SUPPORT_FORM);
    const auto& data = CEditionDataMgr::GetEditionData();
    std::string text;
    DWORD error = 0;
    const bool read = data_files::Read(data.m_strInstallDir + "\\suprd.tpl", 0, data_files::kRest, text, error);
    if (read) {
        // Only the first 8192 bytes of the template are used; a file of 10000 bytes loses its last
        // 1808.
        if (text.size() > kTemplateLimit) text.resize(kTemplateLimit);
        const SupportPageTexts texts{data.m_strImageDir, Text("DLG_RM_SMALL_PRIV_TEXT"),
                                     Text("DLG_PP_SUPPORT_HTML_BUT_SUBMIT"), Text("DLG_PP_SUPPORT_HTML_TAG_COPYRIGHT")};
        if (WriteUserPage("suprd.htm", BuildSupportPage(text, BuildSupportPageUrl(), texts)))
            m_pagePath = (UserPageFolder() / "suprd.htm").string();
    }
    if (m_pagePath.empty()) {
        std::string message = Text("DLG_PP_SUPPORT_ERR_1");
        // Replaces the first placeholder by hand and not with a format function, so other percent
        // signs in the translated text stay as they are. A text without the placeholder is shown
        // unchanged.
        if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, "suprd.tpl");
        SetDlgItemText(IDC_SUPPORT_FORM, message);
        // The label may still be a link from an earlier successful activation, so the link is
        // taken away here; the success path below likewise takes back the bold font.
        if (form) form->SetLink(FALSE, FALSE).SetFontBold(TRUE);
        return;
    }
    SetDlgItemText(IDC_SUPPORT_FORM, Text("DLG_PP_SUPPORT_LAB_1"));
    if (form) form->SetFontBold(FALSE).SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
}

BOOL CPropPageSupport::OnCommand(int id) {
    switch (id) {
        case IDC_SUPPORT_FORM:
            if (!m_pagePath.empty()) OpenForUser(m_pagePath);
            return TRUE;
        case IDC_SUPPORT_MANUAL:
            OpenForUser(Text("DLG_PP_SUPPORT_MANUAL_URL"));
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}
