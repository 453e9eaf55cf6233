/*
 * Runs a smartcard reader test page: it keeps a drop-down of readers up to date, runs the test on
 * the chosen one, lists result lines and closes with a pass or fail dialog. Two one-shot timers
 * drive the list: the rebuild timer fills it after activation or a test, and the refresh timer
 * then polls for changes. Start takes the selected entry's item data and hands the test to
 * RunAndShow, which stops both timers meanwhile. CPropPageTestWts shares this flow but fills the
 * list with PC/SC reader names and tests by name, so its item data is an index into m_names
 * instead of a reader id.
 */
#include "devcenter/test/prop_page_test.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd_icons.h"
#include "platform/base/beep.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/static_ctrl.h"

namespace {

constexpr const char* kControlCenterKey = "Software\\VARNOX\\Kavira Control Center";
// Range of the test's progress bar. RunAndShow takes one step at the start and AddLine one per
// line; the end position is set outright, so the bar fills even when fewer lines come.
constexpr int kSteps = 31;
// Steps of the list's progress window, which RefreshReaderList never exceeds and pads up to when
// there are few readers.
constexpr int kListSteps = 10;

// The module-store information of a reader as the date text it holds (up to its first zero byte).
std::string ModuleStoreDateText(const CMemBlock& block) {
    std::string text;
    // The length is tested before the byte is read, so a block without a zero byte ends at its
    // length and an empty block gives an empty text.
    for (DWORD i = 0; i < block.GetLength() && block[i] != 0; ++i) text.push_back(static_cast<char>(block[i]));
    return text;
}

std::string Text(const std::string& key) { return GetLanguageManager().GetText(key); }

}  // namespace

HICON TestResultIcon(bool passed) {
    using namespace hw_wizard_icons;
    return passed ? platform::ui::LoadXpmIcon({kOkIcon16, kOkIcon32}) : platform::ui::LoadXpmIcon({kFailIcon16, kFailIcon32});
}

// TRUE for a valid day.month.year date up to and including 3 May 2007. Text that is no such date
// counts as not outdated, so an empty or unreadable store date raises no warning.
bool IsOutdatedModuleStoreDate(const std::string& text) {
    int day = 0, month = 0, year = 0;
    char tail = 0;
    // The fourth conversion catches trailing characters: "03.05.2007" converts three fields and
    // passes, "03.05.2007x" converts four and is refused.
    if (std::sscanf(text.c_str(), "%d.%d.%d%c", &day, &month, &year, &tail) != 3) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month range must be tested before kDays is indexed with it. The table allows 29 days in
    // February, so the last condition refuses 29.2. outside leap years.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap))
        return false;
    // Year, month and day form one comparable number: 3.5.2007 gives 20070503 and is outdated,
    // 4.5.2007 gives 20070504 and is not.
    return year * 10000 + month * 100 + day <= 20070503;
}

CTestResultDlg::CTestResultDlg(bool passed)
    : CDialog({IDD_TEST_RESULT,
               "Testergebnis",
               180,
               70,
               {
                   {ControlKind::Picture, IDC_TEST_RESULT_ICON, "", 10, 12, 20, 20},
                   {ControlKind::Label, IDC_TEST_RESULT_TEXT, "", 36, 15, 134, 20},
                   {ControlKind::DefPushButton, IDOK, "OK", 65, 45, 50, 14},
               }}),
      m_bPassed(passed) {}

BOOL CTestResultDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(Text("DLG_TEST_RESULT_WND_TITLE"));
    SetDlgItemText(IDC_TEST_RESULT_TEXT, Text(m_bPassed ? "DLG_TEST_RESULT_OK" : "DLG_TEST_RESULT_FAIL"));
    if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(IDC_TEST_RESULT_TEXT))) label->SetFontBold(TRUE);
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_TEST_RESULT_ICON))) icon->SetIcon(TestResultIcon(m_bPassed));
    return TRUE;
}

CPropPageTest::CPropPageTest()
    : CPropertyPage({IDD_PROPPAGE_TEST,
                     "Test",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_TEST_LOGO, "", 7, 7, 55, 115},
                         {ControlKind::Static, IDC_TEST_READER_LABEL, "Leser:", 68, 10, 28, 8},
                         {ControlKind::DropDownList, IDC_TEST_READER, "", 98, 7, kPageCx - 190, 80},
                         {ControlKind::Picture, IDC_TEST_START_ICON, "", kPageCx - 84, 8, 10, 10},
                         {ControlKind::Label, IDC_TEST_START, "Test Starten", kPageCx - 72, 9, 65, 10},
                         {ControlKind::ReportList, IDC_TEST_RESULTS, "", 68, 25, kPageCx - 75, kPageCy - 45},
                         {ControlKind::ProgressBar, IDC_TEST_PROGRESS, "", 68, kPageCy - 14, kPageCx - 75, 6},
                     }}) {}

BOOL CPropPageTest::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_TEST_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_TEST_START_ICON)))
        icon->SetBitmap(TestStartPicture());
    // The reader list's progress window, made hidden with the page.
    m_progress.Create(this);
    m_progress.ShowWindow(SW_HIDE);
    // The list is given a pointer to these images, so they are held in a member and not in a
    // local. AddLine's icon argument picks one of them.
    m_resultImages.Create(TestResultPictures(), 16, RGB(255, 255, 255));
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TEST_RESULTS))) list->SetImageList(&m_resultImages);
    platform::ui::PumpWaitingMessages();
    return TRUE;
}

// Texts and columns are redone only when the edition's language differs from the one last applied;
// the reader list is rebuilt on every activation, through the timer.
BOOL CPropPageTest::OnSetActive() {
    try {
        const std::string langId = CEditionDataMgr::GetEditionData().m_strLangId;
        auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TEST_RESULTS));
        if (list && langId != m_strLangId) {
            // The list starts anew in the language: its lines and columns go, the columns come back
            // with the language's headings and widths.
            list->DeleteAllItems();
            // Column 0 is deleted until none is left; a failed deletion also ends the loop, which
            // would otherwise never finish.
            while (list->GetColumnCount() > 0 && list->DeleteColumn(0)) {
            }
            SetDlgItemText(IDC_TEST_READER_LABEL, Text("DLG_PP_TEST_LAB_1"));
            SetDlgItemText(IDC_TEST_START, Text("DLG_PP_TEST_BUT_START"));
            // The widths come from the language texts too. A text that does not begin with a
            // number gives width 0.
            list->InsertColumn(0, Text("DLG_PP_TEST_COL_NAME_ICON"), LVCFMT_LEFT,
                               std::atoi(Text("DLG_PP_TEST_COL_SIZE_ICON").c_str()));
            list->InsertColumn(1, Text("DLG_PP_TEST_COL_NAME_TEXT"), LVCFMT_LEFT,
                               std::atoi(Text("DLG_PP_TEST_COL_SIZE_TEXT").c_str()));
            if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_TEST_START))) {
                link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
                link->SetToolTip(Text("DLG_PP_TEST_BUT_START_TOOLTIP"));
            }
            // Stored last, so if a step above throws, the next activation starts the list anew.
            m_strLangId = langId;
        }
        SetTimer(kTimerRebuild, 100);
    } catch (...) {
        AfxMessageBox("Error enumerating readers", MB_ICONERROR);
    }
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageTest::OnKillActive() {
    // Refusing comes before the timers are killed, so a page that stays active goes on refreshing.
    if (IsBuildingList()) return FALSE;
    KillTimer(kTimerRefresh);
    KillTimer(kTimerRebuild);
    return CPropertyPage::OnKillActive();
}

// The rebuild timer forces a new list, the refresh timer asks for one only on change. Each timer
// is killed before the work and the next is set after it, so the 2 seconds count from the end of a
// refresh and a message box opened in it does not let the same timer fire again.
void CPropPageTest::OnTimer(UINT_PTR id) {
    KillTimer(id);
    RefreshReaderList(id == kTimerRefresh);
    SetTimer(kTimerRefresh, 2000);
}

BOOL CPropPageTest::OnCommand(int id) {
    if (id == IDC_TEST_START) {
        Start();
        return TRUE;
    }
    return CPropertyPage::OnCommand(id);
}

void CPropPageTest::RefreshReaderList(bool onlyOnChange) {
    auto* combo = dynamic_cast<CComboBox*>(GetDlgItem(IDC_TEST_READER));
    if (!combo) return;
    try {
        const std::string pnpId = CPcScReaderMgr::GetPnpId();
        // An empty id counts as no change, so the shown list is kept. Until a first list has been
        // built, polling goes on to build one regardless of the id.
        if (onlyOnChange && m_bListBuilt && (pnpId.empty() || pnpId == m_strPnpId)) return;
        m_progress.Start(kListSteps);
        m_progress.ShowWindow(SW_SHOW);
        m_progress.Step();
        m_readers.Setup(TRUE, FALSE, 2);
        m_strPnpId = m_readers.GetPnpIdText();
        m_readers.StoreReaderInfo();
        // A missing value reads as 0xFFFFFFFF, which becomes -1 here; with no reader matching, the
        // first entry stays selected.
        const int last = static_cast<int>(registry_values::GetDword(registry_values::Root::Machine, kControlCenterKey,
                                                                    "LastReader", 0xFFFFFFFF));
        combo->ResetContent();
        int select = 0;
        for (DWORD i = 0; i < m_readers.GetCount(); ++i) {
            const CPcScReaderObj* reader = m_readers.GetAt(i);
            // The guard matters with many readers. With three, the steps are 1 + 3 + 1 + 1 = 6,
            // and the closing loop adds the other four at 20 ms each.
            if (m_progress.GetStepsDone() < kListSteps) m_progress.Step();
            const int index = combo->AddString(reader->m_strReaderName);
            combo->SetItemData(index, static_cast<DWORD_PTR>(reader->m_nReaderId));
            if (reader->m_nReaderId == last) select = index;
            // A module-store reader whose store is from before May 2007: said once per page.
            if (reader->m_nModelClass == 6 && reader->m_trxInfo.m_bPresent && !m_bModuleStoreWarned &&
                IsOutdatedModuleStoreDate(ModuleStoreDateText(reader->m_trxInfo.m_modStoreInfo))) {
                // Set before the box opens and not reset by a rebuild, so further outdated readers
                // stay silent.
                m_bModuleStoreWarned = true;
                AfxMessageBox(Text("DLG_PP_TEST_VINTAA_WARN_MOD_STORE"), MB_ICONERROR);
            }
        }
        if (m_progress.GetStepsDone() < kListSteps) m_progress.Step();
        if (combo->GetCount() == 0) {
            const int index = combo->AddString(Text("DLG_PP_TEST_NO_READER"));
            // The placeholder carries -1, which Start takes as no reader.
            combo->SetItemData(index, static_cast<DWORD_PTR>(-1));
        }
        combo->SetCurSel(select);
        if (m_progress.GetStepsDone() < kListSteps) m_progress.Step();
        m_bListBuilt = true;
        while (m_progress.GetStepsDone() < kListSteps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_progress.Step();
        }
    } catch (...) {
        AfxMessageBox("Internal Error in GetReaders()", MB_ICONERROR);
    }
    // Outside the try block, so the window is hidden after a failure as well.
    m_progress.ShowWindow(SW_HIDE);
}

// Returns -1 when the combo box is missing or nothing is selected, the same value the "no reader"
// entry holds.
int CPropPageTest::SelectedData() const {
    auto* combo = dynamic_cast<CComboBox*>(const_cast<CPropPageTest*>(this)->GetDlgItem(IDC_TEST_READER));
    const int selected = combo ? combo->GetCurSel() : -1;
    return selected < 0 ? -1 : static_cast<int>(combo->GetItemData(selected));
}

void CPropPageTest::Start() {
    const ReaderId reader = SelectedData();
    if (reader == -1) {
        Beep(1000, 100);
        return;
    }
    // Saved before the test runs, so the choice is preselected in the rebuild that follows.
    registry_values::WriteDword(registry_values::Root::Machine, kControlCenterKey, "LastReader",
                                static_cast<DWORD>(reader));
    RunAndShow([&] { m_test.Run(reader); });
}

// Shared by both pages' Start; as a template defined here, it can be instantiated only in this
// source file. The timers must stop first: AddLine pumps messages, and a pending timer could
// otherwise rebuild the reader list in the middle of a test.
template <typename RunFn>
void CPropPageTest::RunAndShow(RunFn run) {
    KillTimer(kTimerRefresh);
    KillTimer(kTimerRebuild);
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TEST_RESULTS))) list->DeleteAllItems();
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_TEST_PROGRESS))) {
        bar->SetRange32(0, kSteps);
        bar->SetPos(0);
        bar->SetStep(1);
        bar->StepIt();
    }
    try {
        run();
    } catch (...) {
        AfxMessageBox("Internal Error while testing the smartcard reader!", MB_ICONERROR);
    }
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_TEST_PROGRESS))) bar->SetPos(kSteps);
    CTestResultDlg(m_test.GetErrorCount() == 0).DoModal();
    // Polling resumes only once the result dialog is closed, beginning with a full rebuild.
    SetTimer(kTimerRebuild, 100);
}

// Appends a row with the icon in column 0 and the text in column 1. The final pump lets the window
// repaint while the caller keeps this thread busy.
void CPropPageTest::AddLine(int icon, const std::string& text) {
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TEST_RESULTS))) {
        const int row = list->InsertItem(list->GetItemCount(), "");
        list->SetItemImage(row, 0, icon);
        list->SetItemText(row, 1, text);
        list->SetItemData(row, static_cast<DWORD_PTR>(icon));
    }
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_TEST_PROGRESS))) bar->StepIt();
    platform::ui::PumpWaitingMessages();
}

void CPropPageTest::ShowMessage(const std::string& text, bool error) {
    AfxMessageBox(text, error ? MB_ICONERROR : MB_OK);
}

// Holds one wait cursor until EndWaitCursor; a second call replaces it instead of stacking, so a
// single end is enough.
void CPropPageTest::BeginWaitCursor() { m_waitCursor.emplace(); }

void CPropPageTest::EndWaitCursor() { m_waitCursor.reset(); }

BOOL CPropPageTestWts::OnKillActive() {
    KillTimer(kTimerRefresh);
    KillTimer(kTimerRebuild);
    return TRUE;
}

// Reads the names through a short-lived PC/SC context. If none can be established, the names stay
// empty and the "no reader" entry is shown.
void CPropPageTestWts::RefreshReaderList(bool onlyOnChange) {
    auto* combo = dynamic_cast<CComboBox*>(GetDlgItem(IDC_TEST_READER));
    if (!combo) return;
    try {
        CPcScSubSystem context;
        std::vector<std::string> names;
        if (context.EstablishContext()) {
            context.ListReaders(names);
            context.ReleaseContext();
        }
        const std::string signature = std::to_string(names.size());
        if (onlyOnChange && (signature.empty() || signature == m_strSignature)) return;
        combo->ResetContent();
        m_strSignature = signature;
        // The full list is kept, including names skipped below, because item data counts in it: if
        // only the second name passes the filter, it is combo entry 0 with data 1.
        m_names = names;
        m_nEntries = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            std::string shown = names[i];
            if (shown.find("VARNOX") == std::string::npos && shown.find("Varnox") == std::string::npos) continue;
            for (const char* prefix : {"VARNOX ", "Varnox "}) {
                // Both prefixes are six letters and a space, hence 7. Each erase shortens the
                // text, so the loop ends once no occurrence is left.
                for (size_t at; (at = shown.find(prefix)) != std::string::npos;) shown.erase(at, 7);
            }
            const int index = combo->AddString(shown);
            combo->SetItemData(index, static_cast<DWORD_PTR>(i));
            ++m_nEntries;
        }
        if (m_nEntries == 0) combo->AddString(Text("DLG_PP_TEST_NO_READER"));
        combo->SetCurSel(0);
    } catch (...) {
        AfxMessageBox("Internal Error in GetReaders()", MB_ICONERROR);
    }
}

void CPropPageTestWts::Start() {
    // The placeholder gets no item data on this page, so the entry count tells whether there is a
    // reader.
    if (m_nEntries == 0) {
        Beep(1000, 100);
        return;
    }
    // Raises -1 to 0 before the value is used as an index; an index past the end gives an empty
    // name.
    const int index = std::max(0, SelectedData());
    const std::string name = static_cast<size_t>(index) < m_names.size() ? m_names[index] : std::string();
    // The name passed on is the unshortened one from m_names, not the text shown in the combo box.
    RunAndShow([&] { m_test.RunRemote(name); });
}
