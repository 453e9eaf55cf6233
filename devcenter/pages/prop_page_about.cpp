/*
 * Shows the program's name and version and turns three labels into links. OnInitDialog sets what
 * stays the same while the page exists: logo, version, fonts and link behaviour. OnSetActive
 * writes the language texts at each activation, and OnCommand receives the clicks. The name click
 * goes to a callback from the page's owner, while the other two hand an address or a folder to
 * OpenForUser.
 */
#include "devcenter/pages/prop_page_about.h"

#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/label.h"

std::string AboutVersionText(const CSuVersion& version, DWORD servicePack) {
    std::string text = "V. " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                       std::to_string(version[2]);
    // A service pack of 0 stands for none and adds nothing to the text.
    if (servicePack != 0) text += " SP " + std::to_string(servicePack);
    return text;
}

CPropPageAbout::CPropPageAbout()
    : CPropertyPage({IDD_PP_ABOUT,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_ABOUT_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::Label, IDC_ABOUT_NAME, "", 77, 12, 240, 16},
                         {ControlKind::Label, IDC_ABOUT_VERSION_LABEL, "", 77, 36, 60, 10},
                         {ControlKind::Label, IDC_ABOUT_VERSION, "", 140, 36, 170, 10},
                         {ControlKind::Label, IDC_ABOUT_RIGHTS, "", 77, 60, 240, 20},
                         {ControlKind::Label, IDC_ABOUT_DATA_DIR, "", 77, 90, 240, 10},
                     }}) {}

BOOL CPropPageAbout::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_ABOUT_LOGO, this);
    // The picture is looked up in the installation folder at run time, not built into the program.
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    const auto& data = CEditionDataMgr::GetEditionData();
    if (auto* name = dynamic_cast<CLabel*>(GetDlgItem(IDC_ABOUT_NAME)))
        name->SetFontBold(TRUE).SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    // The version carries no language text, so it is written once here and not in OnSetActive.
    SetDlgItemText(IDC_ABOUT_VERSION, AboutVersionText(data.m_suVersion, data.m_nServicePack));
    if (auto* version = dynamic_cast<CLabel*>(GetDlgItem(IDC_ABOUT_VERSION))) version->SetFontBold(TRUE);
    for (const int id : {IDC_ABOUT_RIGHTS, IDC_ABOUT_DATA_DIR})
        if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(id)))
            link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    return TRUE;
}

BOOL CPropPageAbout::OnSetActive() {
    // Reading the texts at each activation lets a change of language show when the user comes back
    // to the page.
    SetWindowText(Text("DLG_PP_ABOUT_WND_TITLE"));
    SetDlgItemText(IDC_ABOUT_NAME, Text("APP_NAME_NORMAL"));
    SetDlgItemText(IDC_ABOUT_VERSION_LABEL, Text("DLG_PP_ABOUT_LAB_VERSION"));
    SetDlgItemText(IDC_ABOUT_RIGHTS, Text("DLG_PP_ABOUT_LAB_COPY_RIGHT"));
    SetDlgItemText(IDC_ABOUT_DATA_DIR, Text("DLG_PP_ABOUT_LAB_DATA_DIR"));
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_ABOUT_DATA_DIR)))
        link->SetToolTip(Text("DLG_PP_ABOUT_TOOLTIP_DATA_DIR"));
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageAbout::OnCommand(int id) {
    switch (id) {
        case IDC_ABOUT_NAME:
            // The callback may be empty; the click then does nothing but still counts as handled.
            if (onProgramNameClick) onProgramNameClick();
            return TRUE;
        case IDC_ABOUT_RIGHTS:
            // The setting is read at the click, so a changed address works without reopening the
            // page; the default serves when the value is not there.
            OpenForUser(registry_values::GetText(registry_values::Root::Machine, CEditionDataMgr::kProductKey,
                                                 kMakerSiteValue, kDefaultMakerSite));
            return TRUE;
        case IDC_ABOUT_DATA_DIR: {
            DWORD error = 0;
            // Map turns the stored machine path into one that can be opened here; without a result
            // no folder is opened.
            if (const auto folder = data_files::Map(CEditionDataMgr::GetEditionData().m_strMakerDir, error))
                OpenForUser(folder->string());
            return TRUE;
        }
        default:
            return CPropertyPage::OnCommand(id);
    }
}
