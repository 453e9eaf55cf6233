/*
 * Runs the dialogs around a module store: choosing the modules for one reader, choosing the
 * reader, copying a newer store file into place, and entering version data for /MS. In the module
 * manager three things are kept in step: the store with its records, m_choice with the rules for
 * selecting, and the tree, which displays m_choice. Load fills all three; a click or a chosen
 * template goes to m_choice first, and ShowChoice and UpdateInfo then redraw from it. m_bReady is
 * off while the code itself changes the tree. OnOK takes the selection and has the store carry out
 * the update.
 */
#include "devcenter/updates/modstore/module_manager_dlg.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/modstore/module_store_info_file.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/root.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/copy_progress_window.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/progress_ctrl.h"

namespace {

std::string Text(const char* key) { return GetLanguageManager().GetText(key); }

constexpr DWORD kStateUnavailable = 0x8;  // SCARD_STATE_UNAVAILABLE
constexpr DWORD kStatePresent = 0x20;     // SCARD_STATE_PRESENT

}  // namespace

// The texts are empty here because OnInitDialog fills them in from the language manager. The
// refresh button is created hidden, and its command is handled in OnCommand. The store made here
// is replaced by MakeStore's in OnInitDialog.
CModulManagerDlg::CModulManagerDlg(ReaderId readerId, CWnd* parent)
    : CDialog({IDD_MODULE_MANAGER,
               "",
               440,
               262,
               {
                   {ControlKind::GroupBox, IDC_MODMGR_GRP_MODULE, "", 7, 7, 200, 226},
                   {ControlKind::Static, IDC_MODMGR_TEMPLATES_LAB, "", 14, 20, 186, 9},
                   {ControlKind::DropDownList, IDC_MODMGR_TEMPLATES, "", 14, 31, 186, 80},
                   {ControlKind::TreeView, IDC_MODMGR_TREE, "", 14, 49, 186, 177, kStyleCheckBoxes},
                   {ControlKind::GroupBox, IDC_MODMGR_GRP_INFO, "", 214, 7, 219, 92},
                   {ControlKind::Static, IDC_MODMGR_LAB_READER, "", 221, 20, 130, 9},
                   {ControlKind::Label, IDC_MODMGR_READER, "", 355, 20, 72, 9},
                   {ControlKind::Static, IDC_MODMGR_LAB_PC, "", 221, 32, 130, 9},
                   {ControlKind::Label, IDC_MODMGR_PC, "", 355, 32, 72, 9},
                   {ControlKind::Static, IDC_MODMGR_LAB_MAX, "", 221, 44, 130, 9},
                   {ControlKind::Label, IDC_MODMGR_MAX, "", 355, 44, 72, 9},
                   {ControlKind::Static, IDC_MODMGR_LAB_FREE, "", 221, 56, 130, 9},
                   {ControlKind::Label, IDC_MODMGR_FREE, "", 355, 56, 72, 9},
                   {ControlKind::Static, IDC_MODMGR_LAB_COUNT, "", 221, 68, 130, 9},
                   {ControlKind::Label, IDC_MODMGR_COUNT, "", 355, 68, 72, 9},
                   {ControlKind::ProgressBar, IDC_MODMGR_BAR, "", 221, 82, 205, 10},
                   {ControlKind::GroupBox, IDC_MODMGR_GRP_DESC, "", 214, 104, 219, 129},
                   {ControlKind::Static, IDC_MODMGR_DESC, "", 221, 116, 205, 110},
                   {ControlKind::DefPushButton, IDOK, "", 7, 240, 90, 15},
                   {ControlKind::PushButton, IDCANCEL, "", 343, 240, 90, 15},
                   {ControlKind::PushButton, IDC_MODMGR_REFRESH, "", 175, 240, 90, 15, kStyleHidden},
               }},
              parent),
      m_nReaderId(readerId),
      m_store(std::make_unique<CVintaAModulStore>()) {}

CModulManagerDlg::~CModulManagerDlg() = default;

std::unique_ptr<CVintaAModulStore> CModulManagerDlg::MakeStore() { return std::make_unique<CVintaAModulStore>(); }

BOOL CModulManagerDlg::NeedsElevation() { return COsTypeInfo::NeedsElevation(); }

// The controls are prepared before Load, because Load already writes the version labels, the
// memory figures and the bar. The title set here is generic; Load replaces it by one with the
// reader's name. When Load fails, the dialog ends at once with IDCANCEL.
BOOL CModulManagerDlg::OnInitDialog() {
    m_store = MakeStore();
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_MODMGR_BAR))) bar->SetRange32(0, 100);
    for (int id : {IDC_MODMGR_READER, IDC_MODMGR_PC, IDC_MODMGR_MAX, IDC_MODMGR_FREE, IDC_MODMGR_COUNT})
        if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(id))) label->SetFontBold(TRUE);
    m_html.CreateFromDlgItem(IDC_MODMGR_DESC, this);
    SetWindowText(Text("DLG_MODMGR_WND_TITLE"));
    const struct {
        int id;
        const char* key;
    } texts[] = {{IDC_MODMGR_TEMPLATES_LAB, "DLG_MODMGR_LAB_DESC_TEMPLATE"},
                 {IDC_MODMGR_GRP_MODULE, "DLG_MODMGR_GRP_MODULE"},
                 {IDC_MODMGR_GRP_INFO, "DLG_MODMGR_GRP_INFO"},
                 {IDC_MODMGR_GRP_DESC, "DLG_MODMGR_GRP_DESC"},
                 {IDC_MODMGR_LAB_READER, "DLG_MODMGR_LAB_DESC_STORE_READER"},
                 {IDC_MODMGR_LAB_PC, "DLG_MODMGR_DLAB_ESC_STORE_PC"},
                 {IDC_MODMGR_LAB_MAX, "DLG_MODMGR_LAB_DESC_MEM_MAX"},
                 {IDC_MODMGR_LAB_FREE, "DLG_MODMGR_LAB_DESC_MEM_FREE"},
                 {IDC_MODMGR_LAB_COUNT, "DLG_MODMGR_LAB_DESC_MOD_COUNT"},
                 {IDOK, "DLG_MODMGR_BUT_UPDATE"},
                 {IDCANCEL, "DLG_MODMGR_BUT_CANCEL"}};
    for (const auto& t : texts) SetDlgItemText(t.id, Text(t.key));
    if (!Load()) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    if (m_store->IsStoreNewerThanReader())
        AfxMessageBox(Text("DLG_MODMGR_MSG_SHOULD_UPDATE"), MB_OK | MB_ICONINFORMATION);
    return TRUE;
}

// Also run by the refresh button and by itself after an online update, so it first empties the
// tree, the handle list and the template list and resets the store. m_bReady is off until the end,
// so that OnTreeCheck ignores check changes caused by the filling.
BOOL CModulManagerDlg::Load() {
    SetWindowText(FillLanguageText("DLG_MODMGR_WND_TITLE_1", {CPcScReaderMgr::GetReaderName(m_nReaderId)}));
    m_bReady = FALSE;
    if (auto* tree = dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_MODMGR_TREE))) tree->DeleteAllItems();
    m_treeItems.clear();
    auto* templates = dynamic_cast<CComboBox*>(GetDlgItem(IDC_MODMGR_TEMPLATES));
    if (templates != nullptr) templates->ResetContent();
    BOOL result = FALSE;
    try {
        m_store->ResetModuleStore();
        m_store->SetupEx(m_nReaderId, nullptr, nullptr, GetLanguageManager().GetLanguageId().c_str(), FALSE);
        if (templates != nullptr) {
            // Position 0 is the user's own choice, and template i stands at position i + 1;
            // OnSelChange counts on this shift.
            templates->AddString(Text("DLG_MODMGR_GRP_USER_DEF"));
            for (const auto& t : m_store->Templates()) templates->AddString(t->m_desc.m_strText);
            templates->SetCurSel(0);
        }
        FillTree();
        SetDlgItemText(IDC_MODMGR_READER, "V. " + m_store->GetReaderVersion().Format());
        SetDlgItemText(IDC_MODMGR_PC, "V. " + m_store->GetLocalVersion().Format());
        UpdateInfo();
        result = TRUE;
    } catch (const CExceptionExt& e) {
        // Only a store that is too old leads to the question. A "no" goes to the else branch and
        // is treated like any other error; a "yes" followed by a cancelled wizard returns FALSE
        // without a further box from here.
        if (e.GetCode() == kErrModStoreTooOld &&
            AfxMessageBox(Text("DLG_MODMGR_ERR_CHECK_FOR_UPDATES"), MB_YESNO | MB_ICONWARNING) == IDYES) {
            // The online update brings a newer store; unless the user cancelled it, the store is
            // loaded again and that load decides.
            const int shown = RunOnlineUpdateWizard(nullptr).result;
            if (shown != IDCANCEL && shown != -1) result = Load();
        } else {
            GetModuleStoreErrorText(e);
        }
    }
    m_bReady = TRUE;
    return result;
}

// The loop relies on m_choice listing each group before its members: the last group inserted is
// the parent of what follows. One handle is appended per item, so m_treeItems[i] belongs to
// Items()[i], which ShowChoice and OnTreeCheck depend on. The handle is also kept in the group or
// module record, so that a selected tree item can be matched to its record.
void CModulManagerDlg::FillTree() {
    m_choice.Build(m_store->Groups(), m_store->Modules());
    auto* tree = dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_MODMGR_TREE));
    if (tree == nullptr) return;
    HTREEITEM parent = TVI_ROOT;
    for (const CModuleMgrItem& item : m_choice.Items()) {
        HTREEITEM handle = nullptr;
        switch (item.kind) {
        case CModuleMgrItem::kGroup:
            handle = tree->InsertItem(item.group->m_desc.m_strText, static_cast<int>(item.group->m_nIcon),
                                      static_cast<int>(item.group->m_nIcon));
            item.group->m_hTreeItem = reinterpret_cast<ModStoreTreeItem>(handle);
            parent = handle;
            break;
        case CModuleMgrItem::kNone:
            handle = tree->InsertItem(Text("DLG_MODMGR_GRP_DONT_INSTALL"), -1, -1, parent);
            item.group->m_hTreeItemNone = reinterpret_cast<ModStoreTreeItem>(handle);
            break;
        default:
            handle = tree->InsertItem(item.module->m_desc.m_strText, -1, -1, parent);
            item.module->m_hTreeItem = reinterpret_cast<ModStoreTreeItem>(handle);
            break;
        }
        m_treeItems.push_back(handle);
    }
    for (const CModuleMgrItem& item : m_choice.Items())
        if (item.kind == CModuleMgrItem::kGroup) tree->Expand(reinterpret_cast<HTREEITEM>(item.group->m_hTreeItem), TVE_EXPAND);
    ShowChoice();
    tree->SetFocus();
}

// Copies the state of m_choice to the tree and never the other way. The text is built anew from
// the record each time, so the marks do not pile up: a radio module "A" that is not enabled reads
// "( ) A *" after one call and after ten.
void CModulManagerDlg::ShowChoice() {
    auto* tree = dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_MODMGR_TREE));
    if (tree == nullptr) return;
    const auto& items = m_choice.Items();
    for (std::size_t i = 0; i < items.size() && i < m_treeItems.size(); ++i) {
        tree->SetCheck(m_treeItems[i], items[i].checked);
        std::string text = items[i].kind == CModuleMgrItem::kGroup   ? items[i].group->m_desc.m_strText
                           : items[i].kind == CModuleMgrItem::kNone ? Text("DLG_MODMGR_GRP_DONT_INSTALL")
                                                                    : items[i].module->m_desc.m_strText;
        // A radio item shows its kind; a forced module that it cannot be changed.
        if (items[i].kind == CModuleMgrItem::kRadio || items[i].kind == CModuleMgrItem::kNone) text = "( ) " + text;
        if (!items[i].enabled) text += " *";
        tree->SetItemText(m_treeItems[i], text);
    }
}

// The maximum is the constant kMemoryShownKb; free memory, count and bar come from the current
// choice, so this has to follow each change of it.
void CModulManagerDlg::UpdateInfo() {
    const CModuleMgrChoice::Info info = m_choice.GetInfo();
    SetDlgItemText(IDC_MODMGR_MAX, std::to_string(CModuleMgrChoice::kMemoryShownKb) + " KB");
    SetDlgItemText(IDC_MODMGR_FREE, std::to_string(info.freeKb) + " KB");
    SetDlgItemText(IDC_MODMGR_COUNT, std::to_string(info.count));
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_MODMGR_BAR))) bar->SetPos(info.barPercent);
}

// The notification does not say which item changed, so the tree is compared with m_choice and the
// first difference is taken as the click.
void CModulManagerDlg::OnTreeCheck() {
    auto* tree = dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_MODMGR_TREE));
    if (tree == nullptr || !m_bReady) return;
    const auto& items = m_choice.Items();
    for (std::size_t i = 0; i < items.size() && i < m_treeItems.size(); ++i) {
        const BOOL shown = tree->GetCheck(m_treeItems[i]);
        // Both sides are reduced to yes or no, because a BOOL may be true with a value other than
        // 1.
        if ((shown != FALSE) == (items[i].checked != FALSE)) continue;
        // ShowChoice below sets checks itself; with the flag off, notifications caused by that end
        // at the top of this function.
        m_bReady = FALSE;
        // A module accepted by hand means the choice is no longer the template's, so the list goes
        // back to the user's own entry at position 0.
        if (m_choice.Choose(i, shown) && items[i].module != nullptr) {
            if (auto* templates = dynamic_cast<CComboBox*>(GetDlgItem(IDC_MODMGR_TEMPLATES))) templates->SetCurSel(0);
        }
        // One click is one change. Choose may have altered other items, and comparing further
        // against the new state would take those differences for clicks.
        break;
    }
    // What the rules did not take goes back.
    ShowChoice();
    UpdateInfo();
    m_bReady = TRUE;
}

BOOL CModulManagerDlg::OnNotify(int id, UINT code) {
    if (id != IDC_MODMGR_TREE) return CDialog::OnNotify(id, code);
    if (code == TVN_CHECKCHANGED) {
        OnTreeCheck();
        return TRUE;
    }
    if (code == TVN_SELCHANGED) {
        auto* tree = dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_MODMGR_TREE));
        if (tree == nullptr) return TRUE;
        try {
            m_html.Navigate(m_store->ShowDescription(reinterpret_cast<ModStoreTreeItem>(tree->GetSelectedItem())));
        } catch (const CExceptionExt& e) {
            GetModuleStoreErrorText(e);
        }
        return TRUE;
    }
    return CDialog::OnNotify(id, code);
}

void CModulManagerDlg::OnSelChange(int id) {
    if (id != IDC_MODMGR_TEMPLATES) return CDialog::OnSelChange(id);
    auto* templates = dynamic_cast<CComboBox*>(GetDlgItem(IDC_MODMGR_TEMPLATES));
    const int chosen = templates != nullptr ? templates->GetCurSel() : 0;
    // Position 0, the user's own entry, and an empty selection change nothing. Position 1 stands
    // for Templates()[0].
    if (chosen <= 0 || chosen > static_cast<int>(m_store->Templates().size())) return;
    m_bReady = FALSE;
    m_choice.ApplyTemplate(m_store->Templates()[static_cast<std::size_t>(chosen - 1)].get());
    ShowChoice();
    UpdateInfo();
    m_bReady = TRUE;
}

BOOL CModulManagerDlg::OnCommand(int id) {
    if (id == IDC_MODMGR_REFRESH) {
        Load();
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

// Asks until no obstacle is found or the user gives up. The reader list is read afresh in every
// round, so "retry" sees a program that has ended or a card that was taken out. A reader that is
// not found, or whose state cannot be read, does not hold up the update.
BOOL CModulManagerDlg::CheckAccess() {
    for (;;) {
        CPcScReaderMgr readers;
        readers.Setup(TRUE, FALSE, 2);
        const CPcScReaderObj* reader = readers.FindReader(m_nReaderId);
        if (reader == nullptr) return TRUE;
        std::string problem;
        if (reader->m_nCtapiPid != 0) {
            problem = FillLanguageText("MODMGR_ERR_ACCESS_CTAPI", {std::to_string(reader->m_nCtapiPid)});
        } else if (!reader->m_pcscNames.empty()) {
            CPcScSubSystem pcsc;
            DWORD state = 0;
            if (pcsc.EstablishContext() && pcsc.GetReaderEventState(reader->m_pcscNames.front().second, 100, state)) {
                // The bits are tested in this order, so one message is chosen even when both are
                // set. A state of 0x22, for example, has bit 0x20 but not 0x8 and asks for the
                // card to be removed.
                if ((state & kStateUnavailable) != 0) problem = Text("MODMGR_ERR_ACCESS_DIRECT");
                else if ((state & kStatePresent) != 0) problem = Text("MODMGR_ERR_ACCESS_REMOVE_CARD");
            }
        }
        if (problem.empty()) return TRUE;
        if (AfxMessageBox(problem, MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) return FALSE;
    }
}

namespace {

// The one set of elevation hooks for the whole program, built at the first call and therefore
// ready whatever the order of static initialisation.
ModuleManagerElevation& InstalledElevation() {
    static ModuleManagerElevation elevation;
    return elevation;
}

}  // namespace

ModuleManagerElevation SetModuleManagerElevation(ModuleManagerElevation elevation) {
    return std::exchange(InstalledElevation(), std::move(elevation));
}

const ModuleManagerElevation& GetModuleManagerElevation() { return InstalledElevation(); }

// The steps are ordered so that each can stop the update before ExecuteUpdate runs: elevation, the
// question about an unchanged selection, and access to the reader. A return without EndDialog
// leaves the dialog open for another try.
void CModulManagerDlg::OnOK() {
    if (NeedsElevation()) {
        // The program says why and restarts itself elevated; a restart that did not happen leaves the
        // update to go on unelevated.
        const ModuleManagerElevation& elevation = GetModuleManagerElevation();
        const int answer =
            elevation.notice ? elevation.notice()
                             : AfxMessageBox(Text("DLG_INFO_NOT_ELEVATED_HEADER") + "\n\n" + Text("DLG_INFO_NOT_ELEVATED_MSG"),
                                             MB_OKCANCEL | MB_ICONINFORMATION);
        if (answer != IDOK) return;
        if (elevation.restart && elevation.restart()) {
            EndDialog(IDCANCEL);
            return;
        }
    }
    const int changes = m_choice.TakeSelection();
    if (changes == 0 && !m_store->IsStoreNewerThanReader() &&
        AfxMessageBox(Text("DLG_MODMGR_MSG_ASK_SAME_MOD"), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    if (!CheckAccess()) return;
    try {
        m_store->ExecuteUpdate(nullptr, nullptr, nullptr);
        AfxMessageBox(Text("DLG_MODMGR_MSG_UPD_OK"), MB_OK | MB_ICONINFORMATION);
    } catch (const CExceptionExt& e) {
        GetModuleStoreErrorText(e);
    }
    EndDialog(IDOK);
}

// TRUE tells that the dialog was closed through the update step, not that the update succeeded,
// since OnOK also ends with IDOK after reporting an error. A load that fails at the start gives
// FALSE.
BOOL ShowModuleManagerDlg(ReaderId readerId) {
    CModulManagerDlg dialog(readerId);
    return dialog.DoModal() == IDOK ? TRUE : FALSE;
}

// --- Reader choice ---

CModStoreSelectReaderDlg::CModStoreSelectReaderDlg()
    : CDialog({IDD_MOD_STORE_SEL_READER,
               "",
               220,
               76,
               {
                   {ControlKind::GroupBox, IDC_MSSR_GROUP, "", 7, 7, 206, 40},
                   {ControlKind::DropDownList, IDC_MSSR_READERS, "", 14, 22, 192, 80},
                   {ControlKind::DefPushButton, IDOK, "", 7, 54, 80, 15},
                   {ControlKind::PushButton, IDCANCEL, "", 133, 54, 80, 15},
               }}) {}

// m_readers and the list are filled side by side, so a list position is also an index into
// m_readers, which OnOK uses.
BOOL CModStoreSelectReaderDlg::OnInitDialog() {
    SetWindowText(Text("DLG_MOD_STORE_SEL_READER_WND_TITLE"));
    SetDlgItemText(IDC_MSSR_GROUP, Text("DLG_MOD_STORE_SEL_READER_LAB_GROUP_WTS"));
    SetDlgItemText(IDOK, Text("DLG_MOD_STORE_SEL_READER_BUT_OK"));
    SetDlgItemText(IDCANCEL, Text("DLG_MOD_STORE_SEL_READER_BUT_CANCEL"));
    auto* list = dynamic_cast<CComboBox*>(GetDlgItem(IDC_MSSR_READERS));
    CPcScReaderMgr readers;
    readers.Setup(TRUE, FALSE, 2);
    for (DWORD i = 0; i < readers.GetCount(); ++i) {
        const CPcScReaderObj* reader = readers.GetAt(i);
        if (reader->m_nModelClass != 6) continue;
        BOOL candidate = TRUE;  // a reader without a readable local store is one too, after the box
        try {
            candidate = reader->IsModuleStoreCandidate();
        } catch (const CExceptionExt& e) {
            GetModuleStoreErrorText(e);
        }
        if (!candidate) continue;
        m_readers.push_back(reader->m_nReaderId);
        if (list != nullptr) list->SetItemData(list->AddString(reader->m_strReaderName), reader->m_nReaderId);
    }
    if (list == nullptr) return TRUE;
    if (m_readers.empty()) {
        list->AddString(Text("DLG_MOD_STORE_SEL_READER_NO_READER"));
        list->SetCurSel(0);
        if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(FALSE);
        return TRUE;
    }
    list->SetCurSel(0);
    // With one reader there is nothing to choose: OnOK opens the manager at once. The selection
    // must be set first, since OnOK reads it.
    if (m_readers.size() == 1) OnOK();
    return TRUE;
}

void CModStoreSelectReaderDlg::OnOK() {
    auto* list = dynamic_cast<CComboBox*>(GetDlgItem(IDC_MSSR_READERS));
    const int chosen = list != nullptr ? list->GetCurSel() : -1;
    if (chosen < 0 || chosen >= static_cast<int>(m_readers.size())) return;
    ShowModuleManagerDlg(m_readers[static_cast<std::size_t>(chosen)]);
    EndDialog(IDOK);
}

// --- Store copy ---

BOOL CopyModuleStoreToDataFolder(const std::string& storePath, BOOL silent) {
    // TRUE comes only after a completed copy; a store that is invalid, not newer, or declined by
    // the user gives FALSE without the copy error box. "silent" drops the question only: the
    // progress window and that error box still appear.
    CModStoreVersionInfo file;
    ReadModStoreVersionInfo(file, storePath, FALSE);
    if (!file.m_version.m_nValid || file.m_strHwString.empty()) return FALSE;
    CModStoreVersionInfo target;
    ReadModStoreVersionInfo(target, file.m_strLocalPath, FALSE);
    // A target without a valid version is compared as a blank one, so nothing left in the record
    // can stop the copy.
    if (!target.m_version.m_nValid) target.m_version = CSuVersion();
    // Equal versions are not copied again: 1.0.0 over 1.0.0 returns here.
    if (!file.m_version.IsGreater(target.m_version)) return FALSE;
    if (!silent && AfxMessageBox(Text("DLG_MODMGR_MSG_ASK_COPY_MODSTORE"), MB_YESNO | MB_ICONINFORMATION) != IDYES)
        return FALSE;
    const auto from = platform::MapWindowsPath(storePath);
    const auto to = platform::MapWindowsPath(file.m_strLocalPath);
    std::error_code error;
    CCopyProgressWindow progress(Text("DLG_MODMGR_MSG_COPY_MODSTORE"));
    progress.Show();
    if (from && to) {
        std::filesystem::create_directories(to->parent_path(), error);
        // Beside the target first, then over it: a reader of the store never sees half a file.
        const std::filesystem::path part = to->string() + ".part";
        // A ".part" file left by an interrupted run is simply overwritten. The target is touched
        // only by the rename, so a failed copy leaves the old store as it was.
        std::filesystem::copy_file(*from, part, std::filesystem::copy_options::overwrite_existing, error);
        if (!error) std::filesystem::rename(part, *to, error);
        if (error) std::filesystem::remove(part);
    }
    progress.Done();
    // A path that could not be mapped arrives here with no copy tried and no error set, so both
    // paths are tested as well.
    if (!from || !to || error) {
        AfxMessageBox(Text("DLG_MODMGR_ERR_COPY_MODSTORE"), MB_OK | MB_ICONERROR);
        return FALSE;
    }
    return TRUE;
}

// --- /MS parameters ---

CCreateModStroreInfoDlg::CCreateModStroreInfoDlg(CSuVersion* version, std::string* outputPath, DWORD* structId)
    : CDialog({IDD_CREATE_MOD_STORE_INFO,
               "/MS",
               230,
               110,
               {
                   {ControlKind::Static, IDC_STATIC, "Output File:", 7, 9, 60, 9},
                   {ControlKind::Edit, IDC_CMSI_OUTPUT, "", 70, 7, 153, 13},
                   {ControlKind::Static, IDC_STATIC, "Version:", 7, 31, 60, 9},
                   {ControlKind::DropDownList, IDC_CMSI_MAJOR, "", 70, 29, 48, 80},
                   {ControlKind::DropDownList, IDC_CMSI_MINOR, "", 122, 29, 48, 80},
                   {ControlKind::DropDownList, IDC_CMSI_BUILD, "", 174, 29, 48, 80},
                   {ControlKind::Static, IDC_STATIC, "Module in Store:", 7, 53, 60, 9},
                   {ControlKind::DropDownList, IDC_CMSI_STRUCT, "", 70, 51, 48, 80},
                   {ControlKind::DefPushButton, IDOK, "OK", 7, 88, 80, 15},
                   {ControlKind::PushButton, IDCANCEL, "Cancel", 143, 88, 80, 15},
               }}),
      m_pVersion(version),
      m_pOutputPath(outputPath),
      m_pStructId(structId) {}

// Each list holds 0 to 249, so position and number are the same: a stored 7 selects position 7. A
// value of 250 or more starts at 0.
BOOL CCreateModStroreInfoDlg::OnInitDialog() {
    const int values[] = {m_pVersion->m_nMajor, m_pVersion->m_nMinor, m_pVersion->m_nBuild,
                          static_cast<int>(*m_pStructId)};
    const int ids[] = {IDC_CMSI_MAJOR, IDC_CMSI_MINOR, IDC_CMSI_BUILD, IDC_CMSI_STRUCT};
    for (int i = 0; i < 4; ++i) {
        auto* list = dynamic_cast<CComboBox*>(GetDlgItem(ids[i]));
        if (list == nullptr) continue;
        for (int n = 0; n < 250; ++n) list->AddString(std::to_string(n));
        list->SetCurSel(values[i] < 250 ? values[i] : 0);
    }
    SetDlgItemText(IDC_CMSI_OUTPUT, *m_pOutputPath);
    return TRUE;
}

// The caller's three variables are written only here, so cancelling leaves them as they were. They
// must outlive the dialog, which holds plain pointers to them.
void CCreateModStroreInfoDlg::OnOK() {
    *m_pOutputPath = GetDlgItemText(IDC_CMSI_OUTPUT);
    auto position = [this](int id) {
        auto* list = dynamic_cast<CComboBox*>(GetDlgItem(id));
        const int chosen = list != nullptr ? list->GetCurSel() : 0;
        return chosen < 0 ? 0 : chosen;
    };
    // Positions end at 249, so the cast to BYTE loses nothing.
    m_pVersion->m_nMajor = static_cast<BYTE>(position(IDC_CMSI_MAJOR));
    m_pVersion->m_nMinor = static_cast<BYTE>(position(IDC_CMSI_MINOR));
    m_pVersion->m_nBuild = static_cast<BYTE>(position(IDC_CMSI_BUILD));
    m_pVersion->m_nValid = 1;
    *m_pStructId = static_cast<DWORD>(position(IDC_CMSI_STRUCT));
    EndDialog(IDOK);
}
