/*
 * Lists the installed components and starts the online update or the module-store reader choice.
 * OnSetActive prepares columns and links and sets a timer; OnTimer then fills the list once and,
 * depending on the program's start mode, posts an update check. Filling pumps messages, so clicks
 * can arrive halfway through; the visible progress window serves as the busy mark that
 * OnKillActive and WindowProc test. UpdateCheck opens a web page, runs the wizard in this process
 * or hands over to an elevated copy. The mode is shared with the page's owner through a pointer.
 */
#include "devcenter/pages/prop_page_components.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "devcenter/pages/later_dialogs.h"
#include "devcenter/pages/support_page.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/client/processes/elevated_start.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"

namespace {

// OnTimer turns 11 and 30 into an update check with start value 0, and 31 into one with start
// value 4. Other modes only fill the list.
constexpr int kModeNormal = 0;
constexpr int kModeAfterSelfReplacement = 11;
constexpr int kModeUpdateCheck = 30;
constexpr int kModeUpdateCheckAfterReader = 31;

// Column widths are kept among the language texts; atoi makes 0 of a text that does not begin with
// a number.
int TextNumber(const char* key) { return std::atoi(Text(key).c_str()); }

}  // namespace

CPropPageComponents::CPropPageComponents()
    : CPropertyPage({IDD_PP_COMPONENTS,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_COMP_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::Label, IDC_COMP_TEXT, "", 70, 7, 253, 20},
                         {ControlKind::ReportList, IDC_COMP_LIST, "", 70, 30, 253, 160},
                         {ControlKind::Label, IDC_COMP_CHECK, "", 70, 198, 253, 10},
                         {ControlKind::Label, IDC_COMP_MOD_STORE, "", 70, 212, 253, 10, kStyleHidden},
                     }}) {}

BOOL CPropPageComponents::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    ShowModuleStoreLink(false);
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_COMP_LIST)))
        // One picture per kind of entry: software, reader hardware.
        list->SetImageList({ReportImage::File, ReportImage::Drive, ReportImage::Computer});
    m_logo.SubclassDlgItem(IDC_COMP_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    // Made once, hidden, and reused by each filling. It must stay hidden outside FillList, or Busy
    // would block the links and leaving the page.
    m_progress.Create(this);
    m_progress.ShowWindow(SW_HIDE);
    platform::ui::PumpWaitingMessages();
    return TRUE;
}

BOOL CPropPageComponents::OnSetActive() {
    SetWindowText(Text("DLG_PP_COMP_WND_TITLE"));
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_COMP_LIST))) {
        // The columns are made anew in the current language.
        while (list->GetColumnCount() > 0) list->DeleteColumn(0);
        list->InsertColumn(0, "", LVCFMT_LEFT, TextNumber("DLG_PP_COMP_COL_SIZE_ICON"));
        list->InsertColumn(1, Text("DLG_PP_COMP_LAB_COL_COMP"), LVCFMT_LEFT, TextNumber("DLG_PP_COMP_COL_SIZE_COMP"));
        list->InsertColumn(2, Text("DLG_PP_COMP_LAB_COL_VER"), LVCFMT_LEFT, TextNumber("DLG_PP_COMP_COL_SIZE_VERSION"));
    }
    SetDlgItemText(IDC_COMP_TEXT, Text("DLG_PP_COMP_LAB_1"));
    SetDlgItemText(IDC_COMP_CHECK, Text("DLG_PP_COMP_LAB_CHECK"));
    SetDlgItemText(IDC_COMP_MOD_STORE, Text("DLG_PP_COMP_LAB_MOD_STORE"));
    if (CEditionDataMgr::IsRemoteSession()) {
        // The update check and the module manager work on the machine's own readers only.
        if (CWnd* check = GetDlgItem(IDC_COMP_CHECK)) check->ShowWindow(SW_HIDE);
        // Hidden at once here; FillList asks for the remote session again before it shows the
        // link.
        m_moduleStoreReader = false;
        ShowModuleStoreLink(false);
    } else {
        if (auto* check = dynamic_cast<CLabel*>(GetDlgItem(IDC_COMP_CHECK))) {
            check->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
            check->SetToolTip(Text("DLG_PP_COMP_LAB_CHECK_TOOLTIP"));
            check->ShowWindow(SW_SHOW);
        }
        // A first answer from the reader count. FillList hides the link again and decides anew
        // from the components it has loaded.
        m_moduleStoreReader = CPcScReaderMgr::CountReadersOfClass(eModelTrxFamily) > 0;
        ShowModuleStoreLink(m_moduleStoreReader);
    }
    // The filling takes time, so it waits for the timer and lets the activation finish first.
    SetTimer(kFillTimer, kFillMs);
    return CPropertyPage::OnSetActive();
}

void CPropPageComponents::ShowModuleStoreLink(bool show) {
    auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_COMP_MOD_STORE));
    if (link == nullptr) return;
    // Hiding also takes away link behaviour, cursor and tooltip, so nothing of the link stays
    // active on a hidden label.
    link->SetLink(show ? TRUE : FALSE, show ? TRUE : FALSE).SetLinkCursor(show ? HyperlinkCursor() : nullptr);
    link->SetToolTip(show ? Text("DLG_PP_COMP_LAB_MOD_STORE_TOOLTIP") : std::string());
    link->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

// The handle is tested first because the progress window does not exist before OnInitDialog has
// created it.
bool CPropPageComponents::Busy() const { return m_progress.GetSafeHwnd() && m_progress.IsWindowVisible(); }

void CPropPageComponents::OnTimer(UINT_PTR id) {
    if (id != kFillTimer) return CPropertyPage::OnTimer(id);
    // Stopped before the filling, not after: FillList pumps messages, and a timer still running
    // could start a second filling inside the first.
    KillTimer(kFillTimer);
    FillList();
    // Without a mode pointer the page behaves as in a normal start.
    const int mode = m_mode ? *m_mode : 0;
    if (mode == kModeAfterSelfReplacement || mode == kModeUpdateCheck)
        PostMessage(WM_UPDATE_CHECK, 0);
    else if (mode == kModeUpdateCheckAfterReader)
        PostMessage(WM_UPDATE_CHECK, 4);
}

void CPropPageComponents::FillList() {
    ShowModuleStoreLink(false);
    m_progress.Start(kProgressSteps);
    m_progress.ShowWindow(SW_SHOW);
    // Lets the progress window appear before the load, which reports no steps of its own.
    platform::ui::PumpWaitingMessages();
    {
        // A module store that cannot be read is shown once per filling, not for each of its readers.
        std::set<std::string> shown;
        // The handler refers to the local set, so the previous one must be back in place before
        // this block ends. Errors count as the same when their texts are equal.
        auto previous = CComponentList::SetStoreErrorDisplay([&shown](const CExceptionExt& e) {
            if (shown.insert(e.GetText()).second) AfxMessageBox(ExceptionText(e), MB_OK | MB_ICONERROR);
        });
        m_components.Load(CComponentList::kAll);
        CComponentList::SetStoreErrorDisplay(std::move(previous));
    }
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_COMP_LIST));
    bool moduleStorePlatform = false;
    if (list) {
        // The old rows go only after the load, so the earlier list stays visible in the meantime.
        list->DeleteAllItems();
        for (int i = 0; i < m_components.GetSize(); ++i) {
            CComponentInfo& component = *m_components.GetAt(i);
            const int row = list->InsertItem(i, "");
            // The kind is used directly as an index into the image list from OnInitDialog, so the
            // order there must match the kind values.
            list->SetItemImage(row, 0, component.m_nKind);
            list->SetItemText(row, 1, component.m_strDisplayName);
            list->SetItemText(row, 2, component.m_strVersion);
            // Keeps the link from the component to its row in the list.
            component.m_nRow = row;
            if (component.m_nReaderClass == eModelTrxFamily) moduleStorePlatform = true;
            // Stops at the bar's end when there are more components than steps. With 10 steps, for
            // example, 14 components would advance it 10 times, and 6 would leave 4 steps to the
            // loop below.
            if (m_progress.GetStepsDone() < kProgressSteps) m_progress.Step();
        }
    }
    while (m_progress.GetStepsDone() < kProgressSteps) {
        // The remaining steps run at about 20 ms each, so the bar reaches its end visibly even for
        // a short list.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_progress.Step();
    }
    // Ends the busy state; from here on the links work and the page can be left again.
    m_progress.ShowWindow(SW_HIDE);
    if (moduleStorePlatform && !CEditionDataMgr::IsRemoteSession()) ShowModuleStoreLink(true);
}

BOOL CPropPageComponents::OnKillActive() {
    // Returning FALSE keeps the sheet on this page, as a click on another tab can be handled while
    // FillList is still running.
    if (Busy()) return FALSE;
    return CPropertyPage::OnKillActive();
}

BOOL CPropPageComponents::OnCommand(int id) {
    switch (id) {
        case IDC_COMP_CHECK:
            // Takes the same way as the check posted by OnTimer, so both pass the busy test in
            // WindowProc.
            SendMessage(WM_UPDATE_CHECK, 0);
            return TRUE;
        case IDC_COMP_MOD_STORE:
            SendMessage(WM_MODULE_STORE, 0);
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}

LRESULT CPropPageComponents::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_UPDATE_CHECK) {
        // A request during a filling is dropped, not kept for later; it would otherwise start a
        // wizard in the middle of loading m_components.
        if (!Busy()) UpdateCheck(static_cast<int>(wParam));
        return 0;
    }
    if (message == WM_MODULE_STORE) {
        if (!Busy()) RunModuleStoreReaderChoice();
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}

void CPropPageComponents::UpdateCheck(int startValue) {
    // The developer setting is asked first and ends the method, so neither the wizard nor an
    // elevated start follows.
    if (registry_values::GetDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "IsDeveloper", 0) != 0) {
        // As the wizard does, the developer's check page takes the start's mode back: it opens once
        // per start, not at every return to this page.
        if (m_mode) *m_mode = kModeNormal;
        OpenForUser(BuildEditionVersionCheckUrl());
        return;
    }
    if (!COsTypeInfo::NeedsElevation()) {
        // The wizard reads the program's mode (31: the readers' components only, which the start value
        // 4 also asks for) and sets it back to 0.
        int mode = m_mode ? *m_mode : kModeNormal;
        // The start value wins over the program's mode: with mode 0 and start value 4 the wizard
        // is given 31.
        if (startValue == 4) mode = kModeUpdateCheckAfterReader;
        const bool openCheckPage = RunOnlineUpdateWizard(&mode).openCheckPage;
        // Hands the wizard's value back to the program. If 30 stayed there, OnTimer would post a
        // check at each return to the page.
        if (m_mode) *m_mode = mode;
        // The wizard may have changed what is installed, so the list is loaded again before the
        // check page opens.
        FillList();
        if (openCheckPage) OpenForUser(BuildEditionVersionCheckUrl());
        return;
    }
    // An elevated copy of the program takes the update check over; a refused start leaves the page.
    if (platform::StartElevated(CEditionDataMgr::GetInstallPath("devcenter.exe"), "/V0")) {
        // The owner's callback gets the chance to close the program in its own way. Without one,
        // std::exit ends the process at once and does not return to the message loop.
        if (endProgram)
            endProgram();
        else
            std::exit(0);
    }
}
