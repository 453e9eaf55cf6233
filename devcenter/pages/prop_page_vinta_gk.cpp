/*
 * Offers the GeldKarte log for viewing and deletion, and a link to the shop list. UpdateTexts
 * matches the two log links to whether the log exists; it runs on activation, at each timer tick
 * and after a deletion. OnCommand carries out the clicks and checks for the log again itself.
 */
#include "devcenter/pages/prop_page_vinta_gk.h"

#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/gkapi_html_log.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"

// The widths follow the page's: the group starts at 77 and is kPageCx - 84 wide, so it ends 7
// units before the right edge, the same margin the logo has on the left.
CPropPageVintaGk::CPropPageVintaGk()
    : CPropertyPage({IDD_PP_GK,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_GK_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::GroupBox, IDC_GK_GROUP, "", 77, 7, kPageCx - 84, 66},
                         {ControlKind::Label, IDC_GK_LIST, "", 98, 28, kPageCx - 112, 10},
                         {ControlKind::Label, IDC_GK_DELETE, "", 98, 45, kPageCx - 112, 10},
                         {ControlKind::Label, IDC_GK_SHOPS, "", 98, 157, kPageCx - 112, 10},
                     }}) {}

BOOL CPropPageVintaGk::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_GK_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("gk_logo.bmp"));
    return TRUE;
}

void CPropPageVintaGk::UpdateTexts() {
    SetWindowText(Text("DLG_PP_GK_WND_TITLE"));
    SetDlgItemText(IDC_GK_GROUP, Text("DLG_PP_GK_LAB_GKAPI_LOG"));
    SetDlgItemText(IDC_GK_LIST, Text("DLG_PP_GK_LAB_GKAPILOG_LIST"));
    SetDlgItemText(IDC_GK_DELETE, Text("DLG_PP_GK_LAB_GKAPI_LOG_DEL"));
    SetDlgItemText(IDC_GK_SHOPS, Text("DLG_PP_GK_LAB_SHOPLIST"));
    // Without a log, viewing and deleting are no links and a click does nothing.
    const BOOL exists = GkLogExists();
    // The existence of the log is asked once above, so both links show the same state within one
    // pass.
    const struct {
        int id;
        const char* toolTip;
        const char* toolTipWithoutLog;
    } links[] = {{IDC_GK_LIST, "DLG_PP_GK_TOOLTIP_LIST", "DLG_PP_GK_TOOLTIP_NO_LIST"},
                 {IDC_GK_DELETE, "DLG_PP_GK_TOOLTIP_DEL", "DLG_PP_GK_TOOLTIP_NO_DEL"}};
    for (const auto& link : links)
        if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(link.id)))
            label->SetLink(exists, exists)
                .SetLinkCursor(exists ? HyperlinkCursor() : LoadLinkCursor(IDC_CURSOR_NO_LINK))
                .SetToolTip(Text(exists ? link.toolTip : link.toolTipWithoutLog));
    if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(IDC_GK_SHOPS)))
        label->SetLink(TRUE, TRUE)
            .SetLinkCursor(HyperlinkCursor())
            .SetToolTip(Text("DLG_PP_GK_TOOLTIP_SHOP_LIST"));
}

BOOL CPropPageVintaGk::OnSetActive() {
    UpdateTexts();
    // The texts were just set, so the page does not wait four seconds for its first tick. Setting
    // a timer with an id already in use replaces it, so repeated activation does not add a second
    // one.
    SetTimer(kUpdateTimer, kUpdateMs);
    return CPropertyPage::OnSetActive();
}

void CPropPageVintaGk::OnTimer(UINT_PTR id) {
    if (id == kUpdateTimer) UpdateTexts();
    CPropertyPage::OnTimer(id);
}

BOOL CPropPageVintaGk::OnCommand(int id) {
    switch (id) {
        case IDC_GK_LIST:
            // Asks again because the link's look can be up to one timer interval old and the log
            // may have gone since.
            if (GkLogExists()) CGkApiHtmlLog().Convert();
            return TRUE;
        case IDC_GK_DELETE:
            if (GkLogExists()) DeleteLog();
            return TRUE;
        case IDC_GK_SHOPS:
            OpenForUser(kGeldKarteShopsUrl);
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}

void CPropPageVintaGk::DeleteLog() {
    if (AfxMessageBox(Text("DLG_PP_GK_MSG_1"), MB_YESNO | MB_ICONERROR) != IDYES) return;
    DeleteGkLog();
    AfxMessageBox(Text("DLG_PP_GK_MSG_2"), MB_OK | MB_ICONINFORMATION);
    // Updates the links at once instead of leaving them as they were until the next tick.
    UpdateTexts();
}
