/*
 * Builds the status page's tree and decides when to build it again. The refresh timer, the refresh
 * link and the end of a menu command all lead to BuildTree, which admits one build at a time and
 * has FillTree delete the old nodes and items and add new ones. Nodes and items are tied together
 * by the node's item data, the key under which the shared item list finds the item. Builds, menus
 * and commands all dispatch window messages while they run, so the guards here (lock, depth,
 * command counter, put-off flag) exist to handle calls that arrive inside another one.
 */
#include "devcenter/statustree/prop_page_status_ex.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/service_manager.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "platform/base/clock.h"
#include "platform/ui/label.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/picture.h"

namespace {

// Rounds of waiting messages run at the end of a build, each followed by a short sleep.
constexpr int kSettleRounds = 10;
// Ten rounds of 10 ms add about 100 ms to a build, spent while it still holds the build lock.
constexpr DWORD kSettleSleepMs = 10;

// The format must take exactly one unsigned value; output beyond 31 characters is cut. "0x%04X"
// pads to four digits, so 0x800 gives "0x0800", and a larger value keeps all its digits.
std::string Hex(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The name bytes of a module record up to the first zero.
std::string ModuleName(const kv_ModuleInfo& module) {
    std::string name;
    // A name that fills the whole field has no zero; the loop then ends with the field.
    for (BYTE b : module.m_name) {
        if (b == 0) break;
        name.push_back(static_cast<char>(b));
    }
    return name;
}

// Goes along the siblings in a loop and recurses only into children, so the call depth follows the
// tree's levels and not its number of nodes. A node at depth 2 with image 15 starts with four
// blanks and "[15] ".
void AppendNodeLines(const CTreeCtrl& tree, HTREEITEM node, int depth, std::string& out) {
    for (; node != nullptr; node = tree.GetNextSiblingItem(node)) {
        int image = 0, selected = 0;
        tree.GetItemImage(node, image, selected);
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + "[" + std::to_string(image) + "] " +
               tree.GetItemText(node) + "\n";
        AppendNodeLines(tree, tree.GetChildItem(node), depth + 1, out);
    }
}

}  // namespace

// Starts at the first top-level node; without one the text is empty.
std::string StatusTreeText(const CTreeCtrl& tree) {
    std::string out;
    AppendNodeLines(tree, tree.GetRootItem(), 0, out);
    return out;
}

void CStatusExTreeCtrl::OnContextMenu(CPoint point) {
    if (m_pTree == nullptr) return;
    if (point.x == -1 && point.y == -1) {
        // The position packs two signed 16-bit screen coordinates. The macros keep the sign, so a
        // point left of or above the primary screen stays negative.
        const DWORD at = GetMessagePos();
        point = {GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    }
    // HitTest needs client coordinates and the popup menu needs screen coordinates, so the
    // original point is kept.
    CPoint inTree = point;
    m_pTree->ScreenToClient(&inTree);
    HTREEITEM node = m_pTree->HitTest(inTree);
    if (node == nullptr) return;
    CPcScTreeItem* item = GetPcScTreeItemList().GetItem(m_pTree->GetItemData(node));
    if (item == nullptr) return;
    // A nested call that gets this far overwrites the pointer and leaves it null, so the outer
    // call finds a mismatch and drops its command.
    m_pContextItem = item;
    CMenu menu;
    menu.CreatePopupMenu();
    item->AddContextMenuItems(menu);
    // With TPM_RETURNCMD the call returns the chosen entry's id, or 0 when the menu is dismissed
    // without a choice.
    const UINT command = static_cast<UINT>(menu.TrackPopupMenu(TPM_LEFTALIGN | TPM_RETURNCMD, point.x, point.y, m_pTree));
    // A rebuild while the menu was open deletes the item: only a registered one gets the command.
    if (command != 0 && m_pContextItem == item && GetPcScTreeItemList().GetItem(m_pTree->GetItemData(node)) == item) {
        // Counts down in the destructor, so also when the command throws; a count left above 0
        // would make BuildTree put off every later build.
        struct Running {
            explicit Running(int& count) : count(count) { ++count; }
            ~Running() { --count; }
            int& count;
        } running(m_nRunningCommands);
        item->OnContextCommand(command);
    }
    m_pContextItem = nullptr;
}

// The tree starts at x 68 and is kPageCx - 75 wide, which leaves 7 units at the right. It ends at
// kPageCy - 23, 6 units above the row of links. OnSetActive replaces the link texts given here.
CPropPageStatusEx::CPropPageStatusEx()
    : CPropertyPage({IDD_PP_STATUSEX,
                     "InfoX",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_STATUSEX_LOGO, "", 7, 7, 55, 115},
                         {ControlKind::TreeView, IDC_STATUSEX_TREE, "", 68, 7, kPageCx - 75, kPageCy - 30},
                         {ControlKind::Label, IDC_STATUSEX_REFRESH, "Anzeige aktualisieren", 68, kPageCy - 17, 150, 10},
                         {ControlKind::Label, IDC_STATUSEX_EXTENDED, "# Erweiterte Lesereinstellungen", 220,
                          kPageCy - 17, 100, 10, kStyleHidden},
                     }}) {
    // The destructor clears this registration without checking whose it is, so only one such page
    // should exist at a time.
    SetStatusPageTimer(this);
}

CPropPageStatusEx::~CPropPageStatusEx() {
    SetStatusPageTimer(nullptr);
    // The tree's window went with the page's; the items are the list's.
    GetPcScTreeItemList().DeleteAll();
}

BOOL CPropPageStatusEx::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_STATUSEX_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    // The cast gives null when the control is missing or of another type; FillTree then adds
    // nothing.
    m_tree.Attach(dynamic_cast<CTreeCtrl*>(GetDlgItem(IDC_STATUSEX_TREE)));
    m_images.Create(StatusTreePictures(), 16, RGB(255, 255, 255));
    if (m_tree.Get() != nullptr) m_tree.Get()->SetImageList(&m_images);
    m_nBuildDepth = 0;
    platform::ui::PumpWaitingMessages();
    // Created once and kept hidden; a build only shows, steps and hides it. Its visibility also
    // tells OnKillActive that a build is running.
    m_progress.Create();
    m_progress.ShowWindow(SW_HIDE);
    platform::ui::PumpWaitingMessages();
    return TRUE;
}

BOOL CPropPageStatusEx::OnSetActive() {
    SetWindowText(Text("DLG_PP_STATUSEX_WND_TITLE"));
    const std::string refresh = Text("DLG_PP_STATUSEX_LAB_REFRESH");
    SetDlgItemText(IDC_STATUSEX_REFRESH, refresh);
    SetDlgItemText(IDC_STATUSEX_EXTENDED, refresh);
    if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(IDC_STATUSEX_REFRESH)))
        label->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(IDC_STATUSEX_EXTENDED)))
        label->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    // The first look comes after 100 ms instead of 2 s. The stored signature starts out empty, so
    // the first look that gets a signature does the first build. On a later activation the look
    // builds only if something has changed since.
    SetTimer(kRefreshTimer, kFirstLookMs);
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageStatusEx::OnKillActive() {
    // A build dispatches messages, so a click on another tab can arrive in the middle of it. FALSE
    // keeps the page active until the build has hidden its progress window.
    if (m_progress.GetSafeHwnd() != nullptr && m_progress.IsWindowVisible()) return FALSE;
    KillTimer(kRefreshTimer);
    return CPropertyPage::OnKillActive();
}

BOOL CPropPageStatusEx::OnCommand(int id) {
    if (id == IDC_STATUSEX_REFRESH) {
        // Sent, not posted: the build has ended, or was refused, when this returns. WindowProc
        // hands BuildTree's 1 or 0 back to the sender.
        SendMessage(WM_STATUSEX_REFRESH);
        return TRUE;
    }
    return CPropertyPage::OnCommand(id);
}

BOOL CPropPageStatusEx::OnNotify(int id, UINT code) {
    if (id == IDC_STATUSEX_TREE && code == NM_RCLICK && m_tree.Get() != nullptr) {
        const DWORD at = GetMessagePos();
        m_tree.OnContextMenu({GET_X_LPARAM(at), GET_Y_LPARAM(at)});
        if (m_bBuildAfterCommand) {
            // Cleared before the call because BuildTree may set it again. If this menu was opened
            // inside another entry's command, that command still counts as running, the build is
            // put off once more, and the outer OnNotify does it.
            m_bBuildAfterCommand = false;
            BuildTree();
        }
        return TRUE;
    }
    return CPropertyPage::OnNotify(id, code);
}

LRESULT CPropPageStatusEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_STATUSEX_REFRESH) return BuildTree();
    return CPropertyPage::WindowProc(message, wParam, lParam);
}

// Without the service the signature is the number of readers as text, "3" for three. A failed
// listing counts as "0", the same as no readers.
std::string CPropPageStatusEx::CurrentSignature() {
    if (CPcScReaderMgr::IsPnpIdAvailable()) return CPcScReaderMgr::GetPnpId();
    CPcScSubSystem subsystem;
    std::vector<std::string> readers;
    return ListPcScReaders(subsystem, readers) ? std::to_string(readers.size()) : "0";
}

void CPropPageStatusEx::OnTimer(UINT_PTR id) {
    if (id != kRefreshTimer) {
        CPropertyPage::OnTimer(id);
        return;
    }
    // Stopped for the length of the look, since a build dispatches messages and the timer could
    // otherwise fire inside it. It is set again at the end, so the 2 s count from the end of a
    // build.
    KillTimer(kRefreshTimer);
    const std::string signature = CurrentSignature();
    // An empty signature never starts a build by being different. A change from "7" to "8" builds
    // once and renews the allowance to 5; while a reader stays nameless, the next five looks build
    // too, and after that only a new signature does.
    if (!signature.empty() && signature != m_strSignature) {
        m_nNamelessLooksLeft = kNamelessReaderLooks;
        BuildTree();
    } else if (m_bNamelessReader && m_nNamelessLooksLeft > 0) {
        // The service names a reader's device once it has opened it, without a new signature.
        --m_nNamelessLooksLeft;
        BuildTree();
    }
    // Stores the value read before the build, over the one FillTree stored. If a reader came in
    // between, the next look sees a difference and builds again. The value is kept even if the
    // build failed, so the same signature does not trigger a retry.
    m_strSignature = signature;
    SetTimer(kRefreshTimer, kLookMs);
}

void CPropPageStatusEx::StepProgress() {
    if (m_progress.GetSafeHwnd() != nullptr) m_progress.Step();
}

// Sets the tree before Insert, which needs it to create the node, and returns the item in its own
// type so that callers can go on to GetNode(). The item must come from new; the item list deletes
// it later, not the caller.
template <typename Item>
Item* CPropPageStatusEx::Add(Item* item, HTREEITEM parent) {
    item->SetTreeCtrl(m_tree.Get());
    item->Insert(parent);
    return item;
}

int CPropPageStatusEx::BuildTree() {
    if (m_tree.IsRunningCommand()) {
        m_bBuildAfterCommand = true;
        return 0;
    }
    platform::ui::PumpWaitingMessages();
    if (m_progress.GetSafeHwnd() != nullptr) {
        // A nested call restarts the bar here before it is refused and leaves the window shown;
        // the ongoing build hides it at its end.
        m_progress.Start(kProgressSteps);
        m_progress.ShowWindow(SW_SHOW);
    }
    StepProgress();
    // The mutex is recursive, so a nested call on the building thread gets through to the depth
    // check instead of blocking itself. Another thread waits here and then does its own build.
    // Depth and builder are read and changed only under this lock.
    std::unique_lock lock(m_buildLock);
    StepProgress();
    // A build that the message dispatching of an ongoing build started on the same thread: the
    // ongoing one completes.
    if (m_nBuildDepth > 0 && m_builder == std::this_thread::get_id()) return 0;
    StepProgress();
    ++m_nBuildDepth;
    m_builder = std::this_thread::get_id();
    int result = 0;
    try {
        FillTree();
        result = 1;
    } catch (const std::exception&) {
        // The box appears with the lock held and the depth raised, so a build requested while it
        // is open is refused. Nodes added before the exception stay in the tree.
        AfxMessageBox("Internal Error while retrieving reader data!", MB_OK | MB_ICONERROR);
    } catch (const CExceptionExt&) {
        AfxMessageBox("Internal Error while retrieving reader data!", MB_OK | MB_ICONERROR);
    }
    // After a failed build the handle is either null or the root of the partial tree, because
    // FillTree resets it before it adds anything.
    if (m_tree.Get() != nullptr && m_hComputer != nullptr) m_tree.Get()->SelectItem(m_hComputer);
    // Runs before the depth goes down, so a refresh among these last messages is refused and not
    // nested.
    for (int round = 0; round < kSettleRounds; ++round) {
        platform::ui::PumpWaitingMessages();
        Sleep(kSettleSleepMs);
    }
    --m_nBuildDepth;
    m_builder = std::thread::id();
    lock.unlock();
    // The number of steps varies with the readers. A build that made fewer than 25 runs the bar to
    // its end before hiding it; one that made more skips the loop.
    if (m_progress.GetSafeHwnd() != nullptr) {
        while (m_progress.GetStepsDone() < kProgressSteps) m_progress.Step();
        m_progress.ShowWindow(SW_HIDE);
    }
    if (result == 1) ++m_nBuildsDone;
    return result;
}

void CPropPageStatusEx::FillTree() {
    CTreeCtrl* tree = m_tree.Get();
    if (tree == nullptr) return;
    // Nodes go before items, so no node is left whose data refers to a deleted item. The handles
    // are cleared next, since they belonged to the deleted nodes.
    tree->DeleteAllItems();
    GetPcScTreeItemList().DeleteAll();
    m_hComputer = m_hReaders = m_hServices = m_hScardDll = m_hGroups = nullptr;
    m_bNamelessReader = false;
    platform::ui::PumpWaitingMessages();

    m_hComputer = Add(new CTreeItemComputerRoot, nullptr)->GetNode();
    m_hReaders = Add(new CTreeItemReaderRoot, m_hComputer)->GetNode();
    StepProgress();

    // Asked once, so that the reader branch and the services branch of the same build agree even
    // if the service starts or stops meanwhile.
    const bool serviceAnswers = CPcScReaderMgr::IsPnpIdAvailable() != FALSE;
    // Stays 0 when the service does not answer, so the node for the processes is added in that
    // case too.
    m_nNoProcessList = 0;
    if (serviceAnswers) {
        CPcScReaderMgr readers;
        // Taking over the signature here keeps the next look from building again after a build
        // that the refresh link started.
        m_strSignature = readers.Setup(TRUE, FALSE, 3);
        readers.StoreReaderInfo();
        CPcScSysConfig config;
        CPcScReaderMgr::GetSysConfig(config);
        m_nNoProcessList = config.m_nOptNoProcessList;
        StepProgress();
        for (DWORD i = 0; i < readers.GetCount(); ++i) {
            platform::ui::PumpWaitingMessages();
            StepProgress();
            const CPcScReaderObj* reader = readers.GetAt(i);
            // State 1 gets a placeholder with a warning below it, state 2 the full set of
            // properties; a reader in another state gets no node.
            if (reader->m_nConnected == 1) {
                auto* item = Add(new CTreeItemReader(reader->m_nReaderId, CTreeItemReader::kClassPreConnected,
                                                     Text("DLG_PP_STATUSEX_LAB_READER_PRE_CONNECTED")),
                                 m_hReaders);
                Add(new CTreeItemUniversal(Text("DLG_PP_STATUSEX_LAB_READER_PRE_CONNECTED_INFO"), kImgWarning),
                    item->GetNode());
                tree->Expand(item->GetNode(), TVE_EXPAND);
            } else if (reader->m_nConnected == 2) {
                InsertReader(*reader);
                if (reader->m_strPcscDev.empty()) m_bNamelessReader = true;
            }
        }
    } else {
        CPcScSubSystem subsystem;
        std::vector<std::string> names;
        // The result is not checked, because the empty list decides below. The error item receives
        // the same subsystem object that did the listing.
        ListPcScReaders(subsystem, names);
        for (const std::string& name : names) {
            // These items have their own insert methods with extra arguments, so Add does not fit;
            // the tree is still set first.
            auto* item = new CTreeItemPcScReaderInGroup;
            item->SetTreeCtrl(tree);
            item->InsertWithName(m_hReaders, name);
        }
        if (names.empty()) {
            auto* error = new CTreeItemPcScSubsystemError;
            error->SetTreeCtrl(tree);
            error->InsertWithError(m_hReaders, subsystem);
        }
    }
    // Expanded only now because a node without children does not expand. Top-level groups added
    // later show up under the open computer node.
    tree->Expand(m_hComputer, TVE_EXPAND);
    tree->Expand(m_hReaders, TVE_EXPAND);

    if (serviceAnswers) {
        StepProgress();
        m_hServices = Add(new CPcScTreeItemRootPcSc, m_hComputer)->GetNode();
        StepProgress();
        HTREEITEM system = Add(new CPcScTreeItemMsScRmNT, m_hServices)->GetNode();
        CServiceManager services;
        std::vector<std::string> dependencies;
        // scardsvr is the Windows name of the Smart Card service. If the query fails, its node
        // simply has no children.
        if (services.GetDependencies(nullptr, "scardsvr", dependencies))
            for (const std::string& name : dependencies) Add(new CPcScTreeItemNtServiceEx(name, name), system);
        StepProgress();
        Add(new CPcScTreeItemKvServiceRoot, m_hServices);
        tree->Expand(m_hServices, TVE_EXPAND);
        StepProgress();
    }

    if (m_nNoProcessList == 0) {
        m_hScardDll = Add(new CPcScTreeItemScardDllLoadRoot, m_hComputer)->GetNode();
        StepProgress();
        std::vector<CPcScProcessEntry> processes(100);
        // Passes the capacity in and receives the number of entries. The loop checks both limits:
        // a count of 130 with 100 entries in the vector still reads only 100.
        DWORD count = static_cast<DWORD>(processes.size());
        if (CPcScReaderMgr::GetWinscardProcessList(processes, count))
            for (DWORD i = 0; i < count && i < processes.size(); ++i)
                Add(new CPcScTreeItemScardDllLoadItem(processes[i].m_nPid, processes[i].m_strExe), m_hScardDll);
    }

    auto* groups = new CTreeItemPcScReaderGroups;
    groups->SetTreeCtrl(tree);
    m_hGroups = groups->InsertWithGroups(m_hComputer);
}

// The order of the Add calls is the order of the nodes on screen. The caller must have created
// m_hReaders first.
void CPropPageStatusEx::InsertReader(const CPcScReaderObj& r) {
    HTREEITEM node =
        Add(new CTreeItemReader(r.m_nReaderId, static_cast<int>(r.m_nModelClass), r.m_strReaderName), m_hReaders)
            ->GetNode();
    Add(new CTreeItemCtID(r.m_strReaderId), node);
    Add(new CTreeItemVersion(r.m_firmwareVersion, r.m_driverVersion), node);
    Add(new CTreeItemReaderPort(r.m_nReaderId), node);
    if (!r.m_strSerialNumber.empty()) Add(new CTreeItemSerNum(r.m_strSerialNumber), node);
    // -1 means there is no value to show, and the node is left out. 0 is a real setting: a
    // time-out of 0 is shown as "off".
    if (r.m_nBuzzer != -1) Add(new CTreeItemReaderBuzzer(r.m_nReaderId, r.m_nBuzzer), node);
    if (r.m_nDisplayTimeout != -1) Add(new CTreeItemReaderDisplayTimeout(r.m_nReaderId, r.m_nDisplayTimeout), node);
    if (r.m_nModelClass == 6) {
        HTREEITEM folder = Add(new CTreeItemReaderApplicationFolder, node)->GetNode();
        Add(new CTreeItemReaderContrastData(r.m_strHwId), node);
        if (r.HasBacklight()) Add(new CTreeItemDisplayBacklight(r.m_strHwId), node);
        for (const kv_ModuleInfo& module : r.m_trxModules) {
            HTREEITEM application = Add(new CTreeItemReaderApplication(ModuleName(module)), folder)->GetNode();
            // The last argument selects the number format: true gives eight hex digits, 0xAB as
            // "0x000000AB", and false gives decimal.
            Add(new CTreeItemReaderApplicationData("Mask", module.m_nContMask, true), application);
            Add(new CTreeItemReaderApplicationData("Status", module.m_nState, true), application);
            Add(new CTreeItemReaderApplicationData("ID", module.m_nId, true), application);
            Add(new CTreeItemReaderApplicationData("Variant", module.m_nVariant, true), application);
            Add(new CTreeItemReaderApplicationData("Base", module.m_nBaseAdr, true), application);
            // Only the low byte of the version is used; 0x21 with revision 7 shows as "2.1.7".
            Add(new CTreeItemReaderApplicationData(
                    "Version", FormatModuleVersion(static_cast<BYTE>(module.m_nVersion), module.m_nRevision)),
                application);
        }
    }
    if (r.m_nModelClass == 2) {
        Add(new CTreeItemReaderContrastData(r.m_strHwId), node);
        HTREEITEM folder = Add(new CTreeItemReaderApplicationFolder, node)->GetNode();
        for (const CPcScModuleObj& module : r.m_modules) {
            if (module.m_nType == 3) continue;
            HTREEITEM application = Add(new CTreeItemReaderApplication(module.m_strName), folder)->GetNode();
            const std::string version = std::to_string(module.m_nVersion1 >> 4) + "." +
                                        std::to_string(module.m_nVersion1 & 0x0F) + "." +
                                        std::to_string(module.m_nVersion0 >> 4) + "." +
                                        std::to_string(module.m_nVersion0 & 0x0F);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_VERSION"), version), application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_BANK"), module.m_strBank), application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_DATE"),
                                                   module.m_strDate + " " + module.m_strTime),
                application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_RAM_START"),
                                                   Hex("0x%04X", static_cast<unsigned>(module.m_nRamStart))),
                application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_RAM_STOP"),
                                                   Hex("0x%04X", static_cast<unsigned>(module.m_nRamStop))),
                application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_STATUS"), module.m_nState, false),
                application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_ID"), static_cast<DWORD>(module.m_nId),
                                                   false),
                application);
            Add(new CTreeItemReaderApplicationData(Text("DLG_PP_STATUSEX_LAB_TYPE"),
                                                   static_cast<DWORD>(module.m_nType), false),
                application);
        }
    }
    // Added for an empty ATR as well; the node then reads "no card".
    Add(new CTreeItemATR(r.m_strCardAtr), node);
    if (CReaderPortMgr::IsTpxPlatformReader(r.m_nReaderId) == 1) Add(new CTreeItemCcidActiveModule(r.m_nReaderId), node);
    HTREEITEM access = Add(new CTreeItemReaderAccessRoot, node)->GetNode();
    Add(new CTreeItemCtapiPid(&r), access);
    Add(new CTreeItemCtapiTid(&r), access);
    Add(new CTreeItemCtapiApp(&r), access);
    // Opened in advance, so that unfolding the reader shows the three access entries at once.
    m_tree.Get()->Expand(access, TVE_EXPAND);
    Add(new CTreeItemTimeStampCtapiMgr(&r), node);
    Add(new CTreeItemTimeStampCardMgr(&r), node);
    Add(new CTreeItemTimeStampRequestMgr(&r), node);
    Add(new CTreeItemMaxLockMode(&r), node);
}
