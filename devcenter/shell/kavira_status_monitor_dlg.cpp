/*
 * Builds the main window and keeps it in shape. OnInitDialog sets the title, fills the property
 * sheet, picks the start page and then creates the sheet, because the captions and the fitting
 * that follow work on existing windows. A change of language comes in as WM_TEXTS_CHANGED and runs
 * the title and text steps again, ending in FitToSheet, which resizes the window around the tabs.
 * ShowNotice stands apart from the window and assembles a notice from language keys that share a
 * prefix.
 */
#include "devcenter/shell/kavira_status_monitor_dlg.h"

#include <algorithm>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/pictures/program_icon.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/shell/trf_file_type.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/label.h"

namespace {


}  // namespace

// Positions are dialog units. The frame ends at kPageCy + 26 and the buttons begin at kPageCy +
// 35. FitToSheet repeats the frame's numbers but reads the other controls from this template, so a
// change to the frame must be made in both places.
CKaviraStatusMonitorDlg::CKaviraStatusMonitorDlg()
    : CDialog({IDD_KAVIRA_STATUS_MONITOR,
               "Kavira Ger\xe4temanager",
               kPageCx + 20,
               kPageCy + 56,
               {
                   {ControlKind::Picture, IDC_SHEET_FRAME, "", 10, 10, kPageCx, kPageCy + 16, kStyleHidden},
                   {ControlKind::Label, IDC_READER_EXT_CONFIG, "", 7, kPageCy + 38, kPageCx - 110, 10},
                   {ControlKind::PushButton, IDC_HELP_BUTTON, "Hilfe", kPageCx - 100, kPageCy + 35, 50, 14, kStyleHidden},
                   {ControlKind::DefPushButton, IDOK, "", kPageCx - 37, kPageCy + 35, 50, 14},
               }}) {}

// Sheet and m_captionKeys grow together, so index i means the same page in both. SetTexts relies
// on this; a page added to the sheet directly would shift the later captions.
void CKaviraStatusMonitorDlg::AddPage(CPropertyPage& page, const char* captionKey) {
    m_sheet.AddPage(&page);
    m_captionKeys.emplace_back(captionKey);
}

// The order of the calls is the order of the tabs.
void CKaviraStatusMonitorDlg::AddPages() {
    m_pageAbout.onProgramNameClick = [] { RegisterTransferFileType(TRUE); };
    m_pageComponents.SetApplicationMode(&ApplicationMode);
    // Ends the dialog directly, without the OnKillActive that Close gives the active page.
    m_pageComponents.endProgram = [this] { EndDialog(IDOK); };
    const BOOL remote = CEditionDataMgr::IsRemoteSession();
    const BOOL pnp = CPcScReaderMgr::IsPnpIdAvailable();
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageTest")) {
        // Only a remote session without PnP ids gets the WTS test page; a remote one that has them
        // gets the ordinary page.
        if (remote && !pnp) {
            AddPage(m_pageTestWts, "DLG_PP_TEST_WTS_WND_TITLE");
        } else {
            AddPage(m_pageTest, "DLG_PP_TEST_WND_TITLE");
        }
    }
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageInfo")) AddPage(m_pageStatus, "DLG_PP_STATUSEX_WND_TITLE");
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageComponents"))
        AddPage(m_pageComponents, "DLG_PP_COMP_WND_TITLE");
    // No edition switch governs this page: a remote session or a virtual machine is enough.
    if (remote || CEditionDataMgr::IsVirtualMachine()) AddPage(m_pageWts, "DLG_PP_WTS_WND_TITLE");
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageSupport")) AddPage(m_pageSupport, "DLG_PP_SUPPORT_WND_TITLE");
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageExtras") && pnp) {
        AddPage(m_pagePv, "DLG_PP_PV_WND_TITLE");
        AddPage(m_pageExtra, "DLG_PP_EXTRA_WND_TITLE");
    }
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageGeldKarte") && IsGeldKarteMachine())
        AddPage(m_pageGk, "DLG_PP_GK_WND_TITLE");
    // The switch is tested first, so the readers are not counted when the edition hides the page.
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageBiometric") && CReaderPortMgr::CountBiometricReaders() > 0)
        AddPage(m_pageBiometrics, "DLG_PP_BIOMETRIC_WND_TITLE");
    if (CEditionDataMgr::IsPropPageShown("ShowPropPagePort") && CReaderPortMgr::CountInstalledLines() > 1)
        AddPage(m_pagePort, "DLG_PP_PORT_WND_TITLE");
    if (CEditionDataMgr::IsPropPageShown("ShowPropPageAbout")) AddPage(m_pageAbout, "DLG_PP_ABOUT_WND_TITLE");
}

BOOL CKaviraStatusMonitorDlg::OnInitDialog() {
    SetDlgItemText(IDOK, Text("APP_BUT_CLOSE"));
    // Runs before the pages are added, so the notices come up while the sheet is still missing.
    if (ApplicationMode == kModeNormal) RunStartupChecks();
    CMenu* menu = GetSystemMenu(FALSE);
    menu->AppendMenu(MF_SEPARATOR);
    // The literal is split because "b" and "e" are hex digits: unsplit, the escape would read as
    // \xfcbe, too large for a char.
    menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, "Inf&o \xfc" "ber Kavira Status Monitor...");
    SetProgramIcon(*this);
    SetTitle();
    AddPages();
    // A negative index means AddPages left the page out; the sheet then keeps its default page.
    const int about = m_sheet.GetPageIndex(&m_pageAbout);
    const int components = m_sheet.GetPageIndex(&m_pageComponents);
    if ((ApplicationMode == kModeAfterSelfReplacement || ApplicationMode == kModeUpdateCheck ||
         ApplicationMode == kModeUpdateCheckAfterReader) &&
        components >= 0) {
        m_sheet.SetActivePage(components);
    } else if (ApplicationMode == kModeAbout && about >= 0) {
        m_sheet.SetActivePage(about);
    }
    m_sheet.Create(this, WS_CHILD | WS_VISIBLE | WS_TABSTOP, WS_EX_CONTROLPARENT);
    // The sheet's top-left corner 7 pixels left of and above the frame's.
    CRect frame{10, 10, 10, 10};
    MapDialogRect(&frame);
    m_sheet.SetWindowPos(nullptr, frame.left - 7, frame.top - 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetTexts();
    return TRUE;
}

// Starts from the edition's name each time, so a repeated call does not add the suffixes twice.
void CKaviraStatusMonitorDlg::SetTitle() {
    std::string title = CEditionDataMgr::GetEditionData().m_strAppName;
    if (COsTypeInfo::IsProcessElevated()) title += " (" + Text("APP_ELEVATED") + ")";
    if (registry_values::GetDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "IsDeveloper", 0) != 0)
        title += " **** Developer only *****";
    SetWindowText(title);
}

void CKaviraStatusMonitorDlg::SetTexts() {
    for (int i = 0; i < static_cast<int>(m_captionKeys.size()); ++i)
        m_sheet.GetTabControl()->SetItemText(i, Text(m_captionKeys[static_cast<std::size_t>(i)]));
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_READER_EXT_CONFIG))) {
        link->SetWindowText(Text("DLG_MAIN_LAB_READER_EXT_CONFIG"));
        link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
        link->SetToolTip(Text("DLG_MAIN_LAB_READER_EXT_CONFIG_TOOLTIP"));
    }
    // The tabs' texts decide how many rows they take.
    FitToSheet();
}

void CKaviraStatusMonitorDlg::FitToSheet() {
    if (!m_sheet.GetWidget()) return;
    CRect frame{10, 10, 10 + kPageCx, 10 + kPageCy + 16};
    MapDialogRect(&frame);
    CRect sheet;
    m_sheet.GetClientRect(&sheet);
    // In pixels: with frame.top 20, frame.bottom 520 and a sheet 530 high, extra is 20 - 7 + 530 -
    // 520 = 23. A sheet that fits gives 0.
    const int extra = std::max(0, frame.top - 7 + sheet.Height() - frame.bottom);
    // Every control under the sheet from its place in the template, so that a second fit (the texts
    // of another language) does not move them twice.
    for (const DialogControl& control : GetTemplate().controls) {
        CWnd* item = GetDlgItem(control.id);
        if (control.id == IDC_SHEET_FRAME || item == nullptr) continue;
        CRect place{control.x, control.y, control.x + control.cx, control.y + control.cy};
        MapDialogRect(&place);
        item->MoveWindow(place.left, place.top + extra, place.Width(), place.Height());
    }
    CRect client{0, 0, GetTemplate().cx, GetTemplate().cy};
    MapDialogRect(&client);
    CRect now;
    GetClientRect(&now);
    // Measured against the present client height, so a second fit with the same extra of 23 yields
    // 0, and a return to one row of tabs yields -23 and shrinks the window.
    if (const int grow = client.Height() + extra - now.Height(); grow != 0) {
        CRect window;
        GetWindowRect(&window);
        SetWindowPos(nullptr, 0, 0, window.Width(), window.Height() + grow, SWP_NOMOVE | SWP_NOZORDER);
    }
}

LRESULT CKaviraStatusMonitorDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TEXTS_CHANGED) {
        SetTitle();
        SetDlgItemText(IDOK, Text("APP_BUT_CLOSE"));
        SetTexts();
        return 0;
    }
    if (message == WM_READER_EXT_CONFIG) {
        OpenForUser(Text("DLG_MAIN_LAB_READER_EXT_CONFIG_URL"));
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// OK and Cancel both end here with IDOK. The active page gets OnKillActive first, if its window
// exists; the result is ignored, so a page cannot keep the dialog open.
void CKaviraStatusMonitorDlg::Close() {
    if (CPropertyPage* page = m_sheet.GetActivePage(); page && page->GetWidget()) page->OnKillActive();
    EndDialog(IDOK);
}

BOOL CKaviraStatusMonitorDlg::OnCommand(int id) {
    switch (id) {
        case IDOK:
        case IDCANCEL:
            Close();
            return TRUE;
        case IDC_READER_EXT_CONFIG:
            SendMessage(WM_READER_EXT_CONFIG);
            return TRUE;
        case IDC_HELP_BUTTON:
            OpenForUser("dm_help.htm");
            return TRUE;
        default:
            return CDialog::OnCommand(id);
    }
}

void CKaviraStatusMonitorDlg::OnSysCommand(UINT id) {
    // The low four bits of a system command are reserved for the system, so 0x12 also matches
    // IDM_ABOUTBOX (0x10). Without an about page the command does nothing.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        const int about = m_sheet.GetPageIndex(&m_pageAbout);
        if (about >= 0) m_sheet.SetActivePage(about);
        return;
    }
    CDialog::OnSysCommand(id);
}

// A name "ABC" reads "DLG_INFO_ABC_DLG_TITLE", "DLG_INFO_ABC_HEADER" and so on, so a new notice
// needs these keys in the language files. A null valueName is passed on as an empty string.
int ShowNotice(const std::string& name, const char* valueName, BOOL showCancel, const std::string& message) {
    const std::string prefix = "DLG_INFO_" + name;
    return ShowInfoDialog(Text(prefix + "_DLG_TITLE"), Text(prefix + "_HEADER"), Text(prefix + "_GROUP"),
                          message.empty() ? Text(prefix + "_MSG") : message, Text(prefix + "_URL"),
                          valueName ? valueName : "", showCancel);
}
