/*
 * Leads the user through updating a card reader from a package: choose the reader, choose the
 * package, confirm, run, see the result. The constructor's flags decide which of the first three
 * pages exist; the run and result pages are there in every case. The pages share one
 * CComponentInfo that belongs to the caller: the first two write the reader and the package path
 * into it, the run page hands it to the update, and the result page reads the outcome from its
 * offer. The run starts by timer and moves on to the result without a click.
 */
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"

#include <filesystem>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/pictures/program_icon.h"
#include "devcenter/updates/desktop_open.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd_icons.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/root.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/win_app.h"

namespace {

using namespace hw_wizard_icons;

constexpr int kHeadingPixels = 20;

std::string T(const std::string& key) { return LanguageTextOrKey(key); }

// Every page: the heading across the top, the body below.
DialogTemplate PageTemplate(int id, int cx, int cy, std::vector<DialogControl> body) {
    // The heading keeps 7 units free on both sides: a page 350 wide gets a heading of 336, the
    // width of the body labels. It ends at 4 + 16 = 20, so body controls have to start below that.
    std::vector<DialogControl> controls = {{ControlKind::Label, IDC_WZHW_HEADING, "", 7, 4, cx - 14, 16}};
    controls.insert(controls.end(), body.begin(), body.end());
    return {id, "", cx, cy, controls};
}

HICON OkIcon() { return platform::ui::LoadXpmIcon({kOkIcon16, kOkIcon32}); }
HICON FailIcon() { return platform::ui::LoadXpmIcon({kFailIcon16, kFailIcon32}); }
HICON InfoIcon() { return platform::ui::LoadXpmIcon({kInfoIcon16, kInfoIcon32}); }

void ShowIcon(CDialog& page, int id, HICON icon) {
    // The cast gives null both for a missing control and for one of another type, and the call
    // then does nothing. A null icon hides the picture, which ShowNewModules relies on.
    if (auto* picture = dynamic_cast<CStatic*>(page.GetDlgItem(id))) {
        picture->SetIcon(icon);
        picture->ShowWindow(icon != nullptr ? SW_SHOW : SW_HIDE);
    }
}

void ShowItem(CDialog& page, int id, bool shown) {
    if (CWnd* item = page.GetDlgItem(id)) item->ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

CLabel* LabelOf(CDialog& page, int id) { return dynamic_cast<CLabel*>(page.GetDlgItem(id)); }

// A label as a link with its tool tip, or as plain text.
void MakeLink(CDialog& page, int id, const std::string& toolTipKey) {
    if (CLabel* label = LabelOf(page, id)) {
        // An empty key takes back the link, the cursor and the tip together. The result page's
        // OnCommand asks IsLink, so this also decides whether a click on the label does anything.
        label->SetLink(!toolTipKey.empty(), !toolTipKey.empty())
            .SetLinkCursor(toolTipKey.empty() ? nullptr : HyperlinkCursor());
        label->SetToolTip(toolTipKey.empty() ? std::string() : T(toolTipKey));
    }
}

// The sheet's Cancel button: refused on the run and result pages.
void EnableCancel(CPropertySheet& sheet, BOOL enable) {
    if (CWnd* cancel = sheet.GetDlgItem(IDCANCEL)) cancel->EnableWindow(enable);
}

bool IsFile(const std::string& windowsPath) {
    if (windowsPath.empty()) return false;
    const auto host = platform::MapWindowsPath(windowsPath);
    std::error_code error;
    // The overload with an error code returns false for a path that cannot be examined, where the
    // other one would throw out of an edit handler.
    return host && std::filesystem::is_regular_file(*host, error);
}

}  // namespace

// ---- the pages' common part ----

CPropPageWzHwBase::CPropPageWzHwBase(DialogTemplate dialogTemplate, CPropSheetHwWzUpd& sheet)
    : CPropertyPage(std::move(dialogTemplate), T("DLG_PP_WZHW_TITLE")), m_wizard(sheet) {}

BOOL CPropPageWzHwBase::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // The derived pages call this before they set their texts. The heading control comes from
    // PageTemplate, so its look is set here once for each page.
    if (CLabel* heading = LabelOf(*this, IDC_WZHW_HEADING))
        heading->SetFontBold(TRUE).SetFontHeight(kHeadingPixels);
    return TRUE;
}

CComponentInfo& CPropPageWzHwBase::Component() { return m_wizard.Component(); }

void CPropPageWzHwBase::SetButtons(DWORD flags) { m_wizard.SetWizardButtons(flags); }

void CPropPageWzHwBase::MakeBold(int id) {
    if (CLabel* label = LabelOf(*this, id)) label->SetFontBold(TRUE);
}

// ---- the reader ----

CPropPageWzHw0_A::CPropPageWzHw0_A(CPropSheetHwWzUpd& sheet)
    : CPropPageWzHwBase(PageTemplate(IDD_PP_WZHW0_A, 350, 140,
                                     {
                                         {ControlKind::Label, IDC_WZHW_LAB_2, "", 7, 30, 336, 30},
                                         {ControlKind::DropDownList, IDC_WZHW_READERS, "", 7, 66, 250, 80},
                                     }),
                        sheet) {}

BOOL CPropPageWzHw0_A::OnInitDialog() {
    CPropPageWzHwBase::OnInitDialog();
    SetDlgItemText(IDC_WZHW_HEADING, T("DLG_PP_WZHW0A_LAB_1"));
    SetDlgItemText(IDC_WZHW_LAB_2, T("DLG_PP_WZHW0A_LAB_2"));
    auto* readers = dynamic_cast<CComboBox*>(GetDlgItem(IDC_WZHW_READERS));
    if (readers == nullptr) return TRUE;
    // The prompt takes entry 0 and stands for "nothing chosen"; TakeChoice depends on that
    // position.
    readers->SetItemData(readers->AddString(T("DLG_PP_WZHW0A_MSG_SEL_READER")), eReaderTypeNone);
    // The readers the service serves whose firmware or modules the suite can update.
    CPcScReaderMgr connected;
    connected.Setup(TRUE, FALSE, 2);
    for (DWORD i = 0; i < connected.GetCount(); ++i) {
        const CPcScReaderObj* reader = connected.GetAt(i);
        if (reader->m_nModelClass != eModelVinta && reader->m_nModelClass != eModelTpxPinPad &&
            reader->m_nModelClass != eModelTrxFamily)
            continue;
        // The reader's id travels as item data because the filter shifts positions. If the first
        // two connected readers are skipped, the one with index 2 becomes list entry 1, right
        // after the prompt.
        readers->SetItemData(readers->AddString(reader->m_strReaderName), reader->m_nReaderId);
    }
    // Starting on the prompt keeps Next off until the user picks a reader, even when only one is
    // listed.
    readers->SetCurSel(0);
    return TRUE;
}

BOOL CPropPageWzHw0_A::OnSetActive() {
    const BOOL result = CPropPageWzHwBase::OnSetActive();
    // The buttons belong to the sheet and still show what the previous page set, so they are
    // derived from the selection again at each activation.
    TakeChoice();
    return result;
}

void CPropPageWzHw0_A::OnSelChange(int id) {
    if (id == IDC_WZHW_READERS) return TakeChoice();
    CPropPageWzHwBase::OnSelChange(id);
}

void CPropPageWzHw0_A::TakeChoice() {
    auto* readers = dynamic_cast<CComboBox*>(GetDlgItem(IDC_WZHW_READERS));
    const int chosen = readers != nullptr ? readers->GetCurSel() : -1;
    // Covers the prompt at 0 as well as -1 for no selection or no list. The component is not
    // touched here and keeps its earlier reader until a real choice replaces it.
    if (chosen <= 0) {
        SetButtons(0);
        return;
    }
    SetButtons(PSWIZB_NEXT);
    const auto reader = static_cast<ReaderId>(readers->GetItemData(chosen));
    Component().m_nReaderId = reader;
    FillReaderComponentInfo(Component(), reader);
}

LRESULT CPropPageWzHw0_A::OnWizardNext() {
    // 0 lets the wizard go on and -1 keeps this page. For the other reader classes nothing is
    // checked at this point.
    if (Component().m_nReaderClass != eModelTrxFamily) return 0;
    // A module-store reader takes a module store: one without a version stays here.
    CModStoreVersionInfo store;
    try {
        ReadModStoreVersionInfo(store, Wizard().PackagePath(), TRUE);
    } catch (const CExceptionExt& e) {
        GetModuleStoreErrorText(e);
    }
    // A failed read also ends here and not in the caller, so the validity mark of the store
    // decides in both cases.
    return store.m_version.m_nValid ? 0 : -1;
}

// ---- the package ----

CPropPageWzHw0::CPropPageWzHw0(CPropSheetHwWzUpd& sheet)
    : CPropPageWzHwBase(PageTemplate(IDD_PP_WZHW0, 350, 140,
                                     {
                                         {ControlKind::Label, IDC_WZHW_LAB_2, "", 7, 30, 336, 30},
                                         {ControlKind::Label, IDC_WZHW_LAB_3, "", 7, 66, 336, 10},
                                         {ControlKind::Edit, IDC_WZHW_PACKAGE, "", 7, 78, 300, 13},
                                         {ControlKind::PushButton, IDC_WZHW_BROWSE, "...", 311, 78, 32, 13},
                                     }),
                        sheet) {}

BOOL CPropPageWzHw0::OnInitDialog() {
    CPropPageWzHwBase::OnInitDialog();
    SetDlgItemText(IDC_WZHW_HEADING, T("DLG_PP_WZHW0_LAB_1"));
    SetDlgItemText(IDC_WZHW_LAB_2, T("DLG_PP_WZHW0_LAB_2"));
    SetDlgItemText(IDC_WZHW_LAB_3, T("DLG_PP_WZHW0_LAB_3"));
    // The edit tells its changes from here on; the page's own text goes in without a check.
    m_bChecking = true;
    // Setting the text can trigger OnEditChange, which returns early while the flag is set. The
    // path is checked afterwards by OnSetActive, once the page is shown.
    SetDlgItemText(IDC_WZHW_PACKAGE, Component().m_offer->m_strLocalFile);
    m_bChecking = false;
    return TRUE;
}

BOOL CPropPageWzHw0::OnSetActive() {
    const BOOL result = CPropPageWzHwBase::OnSetActive();
    // May tell the user, but an empty or missing path only turns Next off. The box is kept for a
    // file that exists and does not open as a package.
    CheckPackage(true);
    return result;
}

BOOL CPropPageWzHw0::OnCommand(int id) {
    if (id != IDC_WZHW_BROWSE) return CPropPageWzHwBase::OnCommand(id);
    CFileDialog open(TRUE, "vrnx", {}, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, T("DLG_PP_WZHW0_FILE_FILTER"),
                     this);
    open.m_initialDir = CEditionDataMgr::GetEditionData().m_strDataDir;
    // The flag holds back the check that the changed text would start through OnEditChange. The
    // one check afterwards is the one that may show a box. After a cancelled dialog the old text
    // and the button state stay.
    if (open.DoModal() == IDOK) {
        m_bChecking = true;
        SetDlgItemText(IDC_WZHW_PACKAGE, open.GetPathName());
        m_bChecking = false;
        CheckPackage(true);
    }
    return TRUE;
}

void CPropPageWzHw0::OnEditChange(int id) {
    // While the user types, Next follows the text without a box for each half-typed name.
    if (id == IDC_WZHW_PACKAGE && !m_bChecking) CheckPackage(false);
}

void CPropPageWzHw0::CheckPackage(bool tell) {
    const std::string path = GetDlgItemText(IDC_WZHW_PACKAGE);
    // The cheap test comes first: while a path is being typed, most states name no file, and no
    // container has to be opened for them.
    if (!IsFile(path)) {
        SetButtons(0);
        return;
    }
    CTransferFileContainer package;
    // With FALSE the outcome is taken from the return value. The confirmation page passes TRUE and
    // catches the exception instead, because it shows the cause.
    if (package.Open(path, FALSE)) {
        package.Close();
        // Only a path that opened as a package reaches the offer. While the text is wrong the
        // offer keeps the last good path, and Next is off.
        Component().m_offer->m_strLocalFile = path;
        SetButtons(PSWIZB_NEXT);
        return;
    }
    SetButtons(0);
    if (tell) AfxMessageBox(T("DLG_PP_WZHW0_ERR_1"), MB_OK | MB_ICONERROR);
}

// ---- the confirmation ----

CPropPageWzHw1::CPropPageWzHw1(CPropSheetHwWzUpd& sheet)
    : CPropPageWzHwBase(PageTemplate(IDD_PP_WZHW1, 350, 140,
                                     {
                                         {ControlKind::GroupBox, IDC_WZHW_LAB_2, "", 7, 28, 336, 34},
                                         {ControlKind::Label, IDC_WZHW_READER_NAME, "", 15, 42, 320, 12},
                                         {ControlKind::GroupBox, IDC_WZHW_LAB_3, "", 7, 70, 336, 62},
                                         {ControlKind::Label, IDC_WZHW_DESCRIPTION, "", 15, 84, 320, 42},
                                     }),
                        sheet) {}

BOOL CPropPageWzHw1::OnSetActive() {
    const BOOL result = CPropPageWzHwBase::OnSetActive();
    // Back makes sense only if a page for choosing comes before this one; otherwise this is the
    // first page.
    SetButtons(Wizard().HasChoicePage() ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_NEXT);
    SetDlgItemText(IDC_WZHW_HEADING, T("DLG_PP_WZHW1_LAB_1"));
    SetDlgItemText(IDC_WZHW_LAB_2, T("DLG_PP_WZHW1_LAB_2"));
    SetDlgItemText(IDC_WZHW_LAB_3, T("DLG_PP_WZHW1_LAB_3"));
    MakeBold(IDC_WZHW_READER_NAME);
    MakeBold(IDC_WZHW_DESCRIPTION);
    SetDlgItemText(IDC_WZHW_READER_NAME, Component().m_strReaderName);
    // Cleared before the package is read, so that a failed read does not leave the description of
    // a package chosen earlier. The reading is repeated at each activation because the user may
    // have gone back and picked another file.
    SetDlgItemText(IDC_WZHW_DESCRIPTION, "");
    CTransferFileContainer package;
    try {
        package.Open(Wizard().PackagePath(), TRUE);
        CTransferFileHeader descriptor;
        package.GetDescriptor(descriptor);
        SetDlgItemText(IDC_WZHW_DESCRIPTION, descriptor.m_strDescription);
    } catch (const CExceptionExt& e) {
        // The page stays open with an empty description, and the box shows the code, the text and
        // the first value of the exception.
        AfxMessageBox(FillLanguageText("ERR_EXCEPTION", {std::to_string(e.GetCode()), e.GetText(),
                                                         std::to_string(e.GetValue1())}),
                      MB_OK | MB_ICONERROR);
    }
    return result;
}

// ---- the run ----

CPropPageWzHw2::CPropPageWzHw2(CPropSheetHwWzUpd& sheet)
    : CPropPageWzHwBase(
          PageTemplate(IDD_PP_WZHW2, 351, 141,
                       {
                           {ControlKind::GroupBox, IDC_WZHW_LAB_2, "", 7, 28, 337, 70},
                           {ControlKind::Label, IDC_WZHW_STATUS, "", 15, 42, 320, 20},
                           {ControlKind::ProgressBar, IDC_WZHW_PROGRESS, "", 15, 70, 262, 10},
                           {ControlKind::Label, IDC_WZHW_PERCENT, "", 284, 70, 52, 10},
                           {ControlKind::Picture, IDC_WZHW_HINT_ICON, "", 7, 106, 16, 16, kStyleHidden},
                           {ControlKind::Label, IDC_WZHW_HINT, "", 28, 108, 316, 28},
                       }),
          sheet) {}

BOOL CPropPageWzHw2::OnSetActive() {
    const BOOL result = CPropPageWzHwBase::OnSetActive();
    // OnQueryCancel reads this flag, so it is set before the early return below and also holds
    // when the page is entered again.
    m_bActive = TRUE;
    EnableCancel(Wizard(), FALSE);
    // One sheet performs one update. Coming back to the page locks Cancel again but does not start
    // a second run.
    if (m_bStarted) return result;
    SetButtons(0);
    SetDlgItemText(IDC_WZHW_HEADING, T("DLG_PP_WZHW2_LAB_1"));
    SetDlgItemText(IDC_WZHW_LAB_2, T("DLG_PP_WZHW2_LAB_2"));
    for (int id : {IDC_WZHW_STATUS, IDC_WZHW_PERCENT}) MakeBold(id);
    SetDlgItemText(IDC_WZHW_PERCENT, " ");
    SetDlgItemText(IDC_WZHW_STATUS, "");
    SetDlgItemText(IDC_WZHW_HINT, "");
    ShowItem(*this, IDC_WZHW_HINT_ICON, false);
    // The run starts once the page is on screen.
    m_bStarted = TRUE;
    // The activation returns first and the update begins with the timer message. Started directly
    // from here, it would hold up the page before its texts and the progress bar could appear.
    SetTimer(kStartTimer, kStartMs);
    return result;
}

BOOL CPropPageWzHw2::OnKillActive() {
    m_bActive = FALSE;
    return CPropPageWzHwBase::OnKillActive();
}

BOOL CPropPageWzHw2::OnQueryCancel() {
    // Cancel is refused only while this page is the active one; OnKillActive clears the flag when
    // the wizard leaves it.
    if (!m_bActive) return TRUE;
    // An update stopped half-way could leave the reader without a firmware: it always runs to its end.
    AfxMessageBox(T("DLG_PP_WZHW2_ERR_CANCEL"), MB_OK | MB_ICONERROR);
    return FALSE;
}

void CPropPageWzHw2::OnTimer(UINT_PTR id) {
    if (id != kStartTimer) return CPropPageWzHwBase::OnTimer(id);
    // The timer repeats until it is killed. Killing it first matters because the update can show
    // message boxes, which handle messages, and another tick would then start a second run inside
    // the first.
    KillTimer(kStartTimer);
    RunUpdate();
}

void CPropPageWzHw2::RunUpdate() {
    CComponentInfo& component = Component();
    auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_WZHW_PROGRESS));
    CWnd* status = GetDlgItem(IDC_WZHW_STATUS);
    CWnd* percent = GetDlgItem(IDC_WZHW_PERCENT);
    try {
        // Module-store readers and the other readers have separate updates. Both get the same
        // component and progress controls, and both leave an error code in m_nErrorCode, one
        // through the pointer and the other through its return value.
        if (component.m_nReaderClass == eModelTrxFamily) {
            // The reader asks on its own display before it takes the modules.
            ShowIcon(*this, IDC_WZHW_HINT_ICON, InfoIcon());
            SetDlgItemText(IDC_WZHW_HINT, T("DLG_PP_WZHW2_MSG_WATCH_DISPLAY"));
            RunModuleStoreUpdate(component, bar, status, percent, &m_nErrorCode);
        } else {
            CHwComponentUpdate update;
            m_nErrorCode = RunSuspendedHwUpdate(update, component, bar, status, percent);
            if (m_nErrorCode == kErrHwServiceLock)
                AfxMessageBox(T("DLG_PP_WZHW2_ERR_LOCK"), MB_OK | MB_ICONERROR);
        }
    } catch (...) {
        // The updates report their own failures; whatever else escapes them ends the run as failed.
        m_nErrorCode = -1;
        // The result page judges by the state of the offer and not by the error code. With the
        // code alone set, it would show whatever state the offer had before.
        component.m_offer->m_nState = kOfferFailed;
    }
    // Shown after a failure too: it marks the end of the run, while the result page says how it
    // went.
    SetDlgItemText(IDC_WZHW_PERCENT, "100.00 %");
    // OnSetActive had switched all buttons off, so Next is enabled before it is pressed on the
    // user's behalf.
    SetButtons(PSWIZB_NEXT);
    Wizard().PressButton(PSBTN_NEXT);
}

// ---- the result ----

CPropPageWzHw3::CPropPageWzHw3(CPropSheetHwWzUpd& sheet)
    : CPropPageWzHwBase(PageTemplate(IDD_PP_WZHW3, 351, 142,
                                     {
                                         {ControlKind::Picture, IDC_WZHW_RESULT_ICON, "", 7, 30, 24, 24},
                                         {ControlKind::Label, IDC_WZHW_READER_NAME, "", 40, 30, 304, 12},
                                         {ControlKind::Label, IDC_WZHW_RESULT_1, "", 40, 46, 304, 20},
                                         {ControlKind::Label, IDC_WZHW_RESULT_2, "", 40, 68, 304, 28},
                                         {ControlKind::Picture, IDC_WZHW_MODULES_ICON, "", 40, 100, 12, 12},
                                         {ControlKind::Label, IDC_WZHW_MODULES, "", 56, 102, 288, 12},
                                         {ControlKind::Label, IDC_WZHW_SHOW_LOG, "", 40, 124, 304, 12},
                                     }),
                        sheet) {}

BOOL CPropPageWzHw3::OnSetActive() {
    const BOOL result = CPropPageWzHwBase::OnSetActive();
    SetButtons(PSWIZB_FINISH);
    EnableCancel(Wizard(), FALSE);
    // The rest happens once per sheet. A second activation would otherwise write the registry
    // value again and could start another finish timer.
    if (m_bShown) return result;
    m_bShown = TRUE;
    CComponentInfo& component = Component();
    SetDlgItemText(IDC_WZHW_HEADING, T("DLG_PP_WZHW3_LAB_1"));
    MakeBold(IDC_WZHW_READER_NAME);
    SetDlgItemText(IDC_WZHW_READER_NAME, component.m_strReaderName);
    SetDlgItemText(IDC_WZHW_SHOW_LOG, T("DLG_PP_WZHW3_BUT_SHOW_PROT"));
    // Only this state counts as success; any other value shows the failure texts. An offer without
    // a version still counts as installed, but the recorded version is then left alone so that it
    // is not replaced by a blank.
    const bool installed = component.m_offer->m_nState == CPropSheetHwWzUpd::kStateInstalled;
    // The reader's recorded hardware version is the offered one only once the reader took it.
    if (installed && !component.m_offer->m_strVersion.empty())
        registry_values::WriteText(registry_values::Root::Machine,
                                   CReaderPortMgr::GetReaderKey(component.m_nReaderId), "HwVersion",
                                   component.m_offer->m_strVersion);
    if (installed) {
        SetDlgItemText(IDC_WZHW_RESULT_1, T("DLG_PP_WZHW3_MSG_OK_1"));
        SetDlgItemText(IDC_WZHW_RESULT_2, T("DLG_PP_WZHW3_MSG_OK_2"));
        ShowIcon(*this, IDC_WZHW_RESULT_ICON, OkIcon());
        ShowItem(*this, IDC_WZHW_SHOW_LOG, false);
        ShowNewModules(component.m_nNewModules);
        // A silent wizard closes by itself only after success. After a failure it stays open, so
        // the message and the link to the log can be seen.
        if (Wizard().IsSilent()) SetTimer(kFinishTimer, kFinishMs);
    } else {
        SetDlgItemText(IDC_WZHW_RESULT_1, T("DLG_PP_WZHW3_MSG_FAIL_1"));
        SetDlgItemText(IDC_WZHW_RESULT_2, T("DLG_PP_WZHW3_MSG_FAIL_2"));
        ShowIcon(*this, IDC_WZHW_RESULT_ICON, FailIcon());
        // A negative count hides the module line and its icon, since nothing can be said about new
        // modules after a failed run.
        ShowNewModules(-1);
        MakeLink(*this, IDC_WZHW_SHOW_LOG, "DLG_PP_WZHW3_BUT_SHOW_PROT_TOOLTIP");
    }
    return result;
}

// The count selects one of four displays: below 0 nothing, 0 a plain text, 1 the singular text,
// and from 2 on the text with the number filled in. Only the last two become a link to the module
// manager.
void CPropPageWzHw3::ShowNewModules(LONG count) {
    ShowIcon(*this, IDC_WZHW_MODULES_ICON, count < 0 ? nullptr : InfoIcon());
    ShowItem(*this, IDC_WZHW_MODULES, count >= 0);
    if (count < 0) return;
    if (count == 0) {
        SetDlgItemText(IDC_WZHW_MODULES, T("DLG_PP_WZHW3_MSG_NO_NEW_MODULES"));
        // Without the link a click on this text falls through to the base class in OnCommand.
        MakeLink(*this, IDC_WZHW_MODULES, {});
        return;
    }
    SetDlgItemText(IDC_WZHW_MODULES,
                   count == 1 ? T("DLG_PP_WZHW3_MSG_NEW_MODULE")
                              : FillLanguageText("DLG_PP_WZHW3_MSG_NEW_MODULES", {std::to_string(count)}));
    MakeLink(*this, IDC_WZHW_MODULES, "DLG_PP_WZHW3_BUT_START_MOD_MGR_TOOLTIP");
}

BOOL CPropPageWzHw3::OnCommand(int id) {
    CLabel* link = LabelOf(*this, id);
    // Clicks on other controls and on labels that are plain text go to the base class. The ids
    // below are therefore reached only while their label is a link.
    if (link == nullptr || !link->IsLink()) return CPropPageWzHwBase::OnCommand(id);
    if (id == IDC_WZHW_MODULES) {
        // The wizard finishes once this call has returned, as there is nothing left to do on the
        // result page.
        ShowModuleManagerDlg(Component().m_nReaderId);
        Wizard().PressButton(PSBTN_FINISH);
        return TRUE;
    }
    if (id == IDC_WZHW_SHOW_LOG) {
        // If the log path has no counterpart on the host, nothing is opened, yet the click still
        // counts as handled.
        if (const auto log = platform::MapWindowsPath(CHwComponentUpdate::LogFilePath()))
            OpenForUser(log->string());
        return TRUE;
    }
    return CPropPageWzHwBase::OnCommand(id);
}

void CPropPageWzHw3::OnTimer(UINT_PTR id) {
    if (id != kFinishTimer) return CPropPageWzHwBase::OnTimer(id);
    // Killed before the button is pressed, so that a further tick cannot press Finish again while
    // the sheet is closing.
    KillTimer(kFinishTimer);
    Wizard().PressButton(PSBTN_FINISH);
}

// ---- the sheet ----

CPropSheetHwWzUpd::CPropSheetHwWzUpd(CComponentInfo* component, BOOL showPackagePage, BOOL showReaderPage,
                                     BOOL silent, CWnd* parent)
    : CPropertySheet(T("DLG_PP_WZHW_TITLE"), parent),
      m_pComponent(component),
      m_bShowPackagePage(showPackagePage),
      m_bShowReaderPage(showReaderPage),
      m_bSilent(silent),
      m_pageReader(*this),
      m_pagePackage(*this),
      m_pageConfirm(*this),
      m_pageRun(*this),
      m_pageResult(*this) {
    // The pages use m_offer without a null check, so an empty one is created before any of them is
    // shown. The component itself must be given and must outlive the sheet, which keeps only the
    // pointer.
    if (!m_pComponent->m_offer) m_pComponent->m_offer = std::make_unique<CComponentUpdateInfo>();
    // The order of these calls is the order of the pages. With silent set and no choice pages the
    // wizard opens on the run page and starts at once. The pages are members of the sheet, so the
    // pointers handed over stay valid as long as the sheet lives.
    if (showReaderPage) AddPage(&m_pageReader);
    if (showPackagePage) AddPage(&m_pagePackage);
    if (!silent) AddPage(&m_pageConfirm);
    AddPage(&m_pageRun);
    AddPage(&m_pageResult);
    CPcScReaderMgr::RefreshReaderRegistry();
    // Must be set before the sheet is shown, because the run page depends on the wizard buttons
    // and on moving forward through Next.
    SetWizardMode();
}

CPropSheetHwWzUpd::~CPropSheetHwWzUpd() = default;

BOOL CPropSheetHwWzUpd::OnInitDialog() {
    CPropertySheet::OnInitDialog();
    // As the program's main window ("/TRF", "/FIRMUPDATE") the wizard carries the program's icon.
    if (AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd == this) SetProgramIcon(*this);
    return TRUE;
}

std::string CPropSheetHwWzUpd::PackagePath() const {
    // Worked out from the offer at each call, so a package chosen on an earlier page takes effect
    // on later ones without a second copy of the path to keep in step.
    return HwPackagePath(m_pComponent->m_offer->m_strLocalFile);
}
