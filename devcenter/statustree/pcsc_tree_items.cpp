/*
 * Supplies the captions, images and context menus of the status tree's nodes. Insert adds an item
 * to the tree and to one process-wide list, which owns it and whose slot number is stored in the
 * node, so a node leads back to its item. AddContextMenuItems builds an item's menu and
 * OnContextCommand carries out the chosen id, usually refreshing the caption afterwards. Commands
 * that change the machine and commands for the reader at the user's seat have separate permission
 * tests, applied both when the menu is built and when the command runs.
 */
#include "devcenter/statustree/pcsc_tree_items.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/cardaccess/control_rights.h"
#include "common/cardaccess/pcsc_reader.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/data/mem_block.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "devcenter/statustree/status_tree_actions.h"
#include "devcenter/pages/wait_for_reader_change_names_dlg.h"
#include "devcenter/shell/lang_text.h"
#include "platform/base/beep.h"
#include "platform/base/error.h"
#include "platform/base/local_time.h"
#include "platform/scard/winscard_types.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"

namespace {

using registry_values::Root;

constexpr int kHighestCtPort = 64;
constexpr DWORD kCardRemoved = 0x80100069;
// The contrast request's failure as the commands report it.
constexpr DWORD kDisplayLevelFailed = 1014;

// The format often comes from a language text, so its conversions must match the arguments in
// number, order and type, and strings must be passed as c_str(). Results are cut at 1023
// characters.
template <typename... Args>
std::string Format(const std::string& format, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format.c_str(), args...);
    return text;
}

// Only exactly 1 takes the singular; 0 minutes uses the plural.
std::string MinuteUnit(long minutes) { return Text(minutes == 1 ? "APP_NAME_MINUTE" : "APP_NAME_MINUTES"); }

// An entry of the machine's settings: for others it is disabled and says why.
void AppendMachineEntry(CMenu& menu, UINT flags, UINT id, const std::string& text) {
    if (status_tree_actions::UserMayChangeMachine())
        menu.AppendMenu(flags, id, text);
    else
        menu.AppendMenu(flags | MF_GRAYED, id, text + " " + Text("TREE_ITEM_CTX_ADMIN_ONLY"));
}

// A chosen machine entry is carried out only for a user who may (the menu offers it to no other).
bool MayRunMachineCommand() { return status_tree_actions::UserMayChangeMachine(); }

// An entry of the reader at the user's seat (the service serves its request for the console user
// and administrators): for others it is disabled and says why.
bool MayRunSeatCommand() { return control_rights::CurrentUserMayMakeRequest("SET_PARAM_READER_BUZZER"); }

void AppendSeatEntry(CMenu& menu, UINT flags, UINT id, const std::string& text) {
    if (MayRunSeatCommand())
        menu.AppendMenu(flags, id, text);
    else
        menu.AppendMenu(flags | MF_GRAYED, id, text + " " + Text("TREE_ITEM_CTX_SEAT_ONLY"));
}

void ErrorBeep() { Beep(300, 300); }

}  // namespace

// --- The base and the list ---

HTREEITEM CPcScTreeItem::Insert(HTREEITEM parent) {
    const std::string text = GetText();
    m_hParent = parent;
    HTREEITEM node = m_pTree->InsertItem(text, GetImage(), GetSelectedImage(), parent != nullptr ? parent : TVI_ROOT);
    // From here the list owns the item, even if the tree returned no node. Items must therefore be
    // made with new, and the caller must not delete them.
    const int index = GetPcScTreeItemList().Add(this);
    if (node != nullptr) m_pTree->SetItemData(node, static_cast<DWORD_PTR>(index));
    // Lets waiting window messages through while a large tree is being built. Handlers may run at
    // this point, before m_hNode is set, so an UpdateText or UpdateImage on a new item would not
    // reach the tree yet.
    platform::ui::PumpWaitingMessages();
    m_hNode = node;
    return node;
}

// Compares with the images last stored and touches the tree only on a change, so calling it
// repeatedly costs no redraw. The new values are stored even while there is no node.
BOOL CPcScTreeItem::UpdateImage() {
    const int image = GetImage();
    const int selected = GetSelectedImage();
    if (image == m_nImage && selected == m_nSelectedImage) return TRUE;
    m_nImage = image;
    m_nSelectedImage = selected;
    if (m_pTree != nullptr && m_hNode != nullptr) m_pTree->SetItemImage(m_hNode, image, selected);
    return TRUE;
}

BOOL CPcScTreeItem::UpdateText() {
    const std::string text = GetText();
    if (text == m_strText) return TRUE;
    m_strText = text;
    if (m_pTree != nullptr && m_hNode != nullptr) m_pTree->SetItemText(m_hNode, text);
    return TRUE;
}

// Takes ownership and returns the lowest free slot; a full list returns kSlots, which GetItem
// answers with null.
int CPcScTreeItemList::Add(CPcScTreeItem* item) {
    for (int i = 0; i < kSlots; ++i) {
        if (!m_items[static_cast<size_t>(i)]) {
            m_items[static_cast<size_t>(i)].reset(item);
            return i;
        }
    }
    // No slot left: the list still owns the item, but its node names no slot, so a right-click on
    // it reaches no item.
    m_overflow.emplace_back(item);
    return kSlots;
}

CPcScTreeItem* CPcScTreeItemList::GetItem(DWORD_PTR index) const {
    // The index is unsigned, so this one comparison also rejects a negative number that was stored
    // as node data.
    return index < static_cast<DWORD_PTR>(kSlots) ? m_items[index].get() : nullptr;
}

// Freed slots are handed out again from 0, so a node that outlives this call would lead to no item
// or to a new, unrelated one. The tree's nodes have to go together with the items.
void CPcScTreeItemList::DeleteAll() {
    for (auto& item : m_items) item.reset();
    m_overflow.clear();
}

CPcScTreeItemList& GetPcScTreeItemList() {
    static CPcScTreeItemList list;
    return list;
}

namespace {
// Not owned, and null as long as nobody has set a timer; the users below test for that.
StatusPageTimer* g_statusPageTimer = nullptr;
}

// The timer is kept as a bare pointer, so it must be replaced or set to null before the object
// goes away.
void SetStatusPageTimer(StatusPageTimer* timer) { g_statusPageTimer = timer; }

// FALSE means that WinSCard could not be loaded or gave no context. TRUE says nothing about the
// listing itself, whose result is not examined, so an empty list can come with either answer.
BOOL ListPcScReaders(CPcScSubSystem& subsystem, std::vector<std::string>& readers, const char* groups) {
    readers.clear();
    if (!subsystem.LoadWinScard() || !subsystem.EstablishContext()) return FALSE;
    subsystem.ListReaders(readers, groups);
    subsystem.ReleaseContext();
    return TRUE;
}

// ERR_MSG_1 must hold an integer conversion followed by a string conversion, in that order.
void ShowTreeCommandError(DWORD code, const std::string& text) {
    AfxMessageBox(Format(Text("ERR_MSG_1"), static_cast<int>(code), text.c_str()), MB_OK | MB_ICONERROR);
}

// --- The computer ---

std::string CTreeItemComputerRoot::GetText() { return Text("TREE_ITEM_LOCAL_COMPUTER"); }

void CTreeItemComputerRoot::AddContextMenuItems(CMenu& menu) {
    // Reset before reading, so values from an earlier menu do not survive. The result is kept in
    // the member because OnContextCommand needs the port number from it.
    m_config = CPcScSysConfig{};
    CPcScReaderMgr::GetSysConfig(m_config);
    // The entry shows the current state, and its command switches to the opposite one. A value
    // other than 0 or 1 offers no entry at all.
    if (m_config.m_nWinEnableScPnp == 0)
        AppendMachineEntry(menu, MF_STRING, kCmdScPnpOn, "Enable Windows Smartcard PnP Service");
    else if (m_config.m_nWinEnableScPnp == 1)
        AppendMachineEntry(menu, MF_STRING | MF_CHECKED, kCmdScPnpOff, "Disabele Windows Smartcard PnP Service");
    menu.AppendMenu(MF_SEPARATOR);
    if (m_config.m_nWtsComPortActive != 0)
        AppendMachineEntry(menu, MF_STRING, kCmdInfoExtensionOff, "Deaktiviere Info Extension");
    else
        AppendMachineEntry(menu, MF_STRING, kCmdInfoExtensionOn, "Aktiviere Info Extension");
    menu.AppendMenu(MF_SEPARATOR);
    AppendMachineEntry(menu, MF_STRING, kCmdDeviceManager, Text("TREE_ITEM_WIN_DEV_MGR"));
}

void CTreeItemComputerRoot::OnContextCommand(UINT id) {
    if (MayRunMachineCommand()) {
        switch (id) {
            case kCmdScPnpOff: CPcScReaderMgr::EnableScPnp(FALSE); break;
            case kCmdScPnpOn: CPcScReaderMgr::EnableScPnp(TRUE); break;
            case kCmdDeviceManager: status_tree_actions::OpenDeviceManager(); break;
            case kCmdInfoExtensionOn:
                // The port number is the one read when this menu was built. Switching on installs
                // the port before the restart, while switching off restarts before the uninstall.
                status_tree_actions::InstallVirtualComPort(static_cast<int>(m_config.m_nWtsComPort));
                CPcScReaderMgr::RestartVirtualSerialPort();
                break;
            case kCmdInfoExtensionOff:
                CPcScReaderMgr::RestartVirtualSerialPort();
                status_tree_actions::UninstallVirtualComPort();
                break;
            default: break;
        }
    }
    // Runs for each id, also when the user lacked the right and nothing was changed.
    UpdateText();
}

// --- The readers' root ---

std::string CTreeItemReaderRoot::GetText() { return Text("TREE_ITEM_LOCAL_KV_READER"); }

void CTreeItemReaderRoot::AddContextMenuItems(CMenu& menu) {
    const char* key = CEditionDataMgr::kProductKey;
    menu.AppendMenu(MF_STRING, kCmdLockModeNone, Text("TREE_ITEM_LOCK_MODE_NONE"));
    menu.AppendMenu(MF_STRING, kCmdLockModeDirect, Text("TREE_ITEM_LOCK_MODE_DIRECT"));
    menu.AppendMenu(MF_STRING, kCmdLockModeSmart, Text("TREE_ITEM_LOCK_MODE_SMART"));
    menu.AppendMenu(MF_STRING, kCmdLockModeCtApi, Text("TREE_ITEM_LOCK_MODE_CTAPI"));
    // A missing value counts as 1, the direct mode.
    const DWORD lockMode = registry_values::GetDword(Root::Machine, key, "LockMode", 1);
    if (lockMode <= 3) {
        // Adds the value to the first command id, so the four ids must stay consecutive in the
        // order none, direct, smart, CT-API: the value 2 checks the smart entry.
        menu.CheckMenuItem(kCmdLockModeNone + lockMode, MF_CHECKED);
    } else {
        // A value above 3 matches none of the four entries, so an extra checked one shows that the
        // setting is invalid.
        menu.AppendMenu(MF_STRING | MF_CHECKED, kCmdLockModeInvalid, Text("TREE_ITEM_LOCK_MODE_INVALID"));
    }
    menu.AppendMenu(MF_SEPARATOR);
    if (registry_values::GetDword(Root::Machine, key, "FriendlyReaderNames", 1) != 0)
        AppendMachineEntry(menu, MF_STRING | MF_CHECKED, kCmdFriendlyNamesOff, Text("CTX_FRIENDLY_READER_NAMES"));
    else
        AppendMachineEntry(menu, MF_STRING, kCmdFriendlyNamesOn, Text("CTX_FRIENDLY_READER_NAMES"));
    menu.AppendMenu(MF_SEPARATOR);
    // Only the low 16 bits are looked at: with 0x10000 they are 0, and the entry appears
    // unchecked.
    if ((CReaderPortMgr::GetLastSerPort(FALSE) & 0xFFFF) != 0)
        AppendMachineEntry(menu, MF_STRING | MF_CHECKED, kCmdSerPortOff, Text("CTX_FRIENDLY_READER_SUPPORT_SER_PORT"));
    else
        AppendMachineEntry(menu, MF_STRING, kCmdSerPortOn, Text("CTX_FRIENDLY_READER_SUPPORT_SER_PORT"));
    CPcScSysConfig config;
    // The configuration is only read when a PnP id is available; without both, the PC/SC entry and
    // its separator are left out.
    if (CPcScReaderMgr::IsPnpIdAvailable() && CPcScReaderMgr::GetSysConfig(config)) {
        menu.AppendMenu(MF_SEPARATOR);
        if (config.m_nSupportPcSc != 0)
            AppendMachineEntry(menu, MF_STRING | MF_CHECKED, kCmdSupportPcScOff, Text("TREE_ITEM_CMD_SUPPORT_PCSC"));
        else
            AppendMachineEntry(menu, MF_STRING, kCmdSupportPcScOn, Text("TREE_ITEM_CMD_SUPPORT_PCSC"));
    }
    if (CReaderPortMgr::IsLineInstalled(eReaderLineUsb)) {
        menu.AppendMenu(MF_SEPARATOR);
        AppendMachineEntry(menu, MF_STRING, kCmdInstallUsb, Text("TREE_ITEM_CMD_INSTALL_USB"));
    }
}

void CTreeItemReaderRoot::OnContextCommand(UINT id) {
    switch (id) {
        case kCmdLockModeNone:
        case kCmdLockModeDirect:
        case kCmdLockModeSmart:
            break;  // the entries only show the setting
        case kCmdSerPortOn:
        case kCmdSerPortOff:
            // The on and off commands share this branch, and the id chooses between 1 and 0.
            if (MayRunMachineCommand()) CReaderPortMgr::SetLastSerPort(id == kCmdSerPortOn ? 1 : 0);
            break;
        case kCmdInstallUsb:
            if (MayRunMachineCommand()) status_tree_actions::InstallUsbDriverPackage();
            break;
        case kCmdSupportPcScOn:
        case kCmdSupportPcScOff:
            if (MayRunMachineCommand()) {
                CPcScReaderMgr::SetSupportPcSc(id == kCmdSupportPcScOn ? TRUE : FALSE);
                // The modal dialog holds the command here until it ends; only then is the caption
                // refreshed.
                CWaitForReaderChangeNamesDlg wait;
                wait.DoModal();
            }
            break;
        case kCmdFriendlyNamesOff:
        case kCmdFriendlyNamesOn:
            if (MayRunMachineCommand()) {
                if (!registry_values::WriteDword(Root::Machine, CEditionDataMgr::kProductKey, "FriendlyReaderNames",
                                                 id == kCmdFriendlyNamesOn ? 1 : 0))
                    Beep(300, 200);
                AfxMessageBox(Text("CTX_FRIENDLY_READER_NAMES_MSG_REBOOT"), MB_OK | MB_ICONINFORMATION);
            }
            break;
        default:
            ErrorBeep();
            break;
    }
    UpdateText();
}

// --- A reader ---

int CTreeItemReader::GetImage() {
    // Classes 1 to 6 get the normal image and any other class except 0 the warning. For class 0
    // the reader's id string decides: an empty one gives the warning, anything else the normal
    // image.
    if (m_nClass >= 1 && m_nClass <= 6) return kImgReader;
    if (m_nClass != 0) return kImgReaderWarning;
    return CReaderPortMgr::GetReaderIdString(m_nReaderId).empty() ? kImgReaderWarning : kImgReader;
}

void CTreeItemReader::AddContextMenuItems(CMenu& menu) {
    bool added = false;
    if (m_nClass == 6) {
        // The module manager is offered only if its store could be set up for this reader.
        if (status_tree_actions::SetupModuleStore(m_nReaderId)) {
            AppendMachineEntry(menu, MF_STRING, kCmdModuleManager, Text("TREE_ITEM_CTX_MENU_MOD_MANAGER"));
            menu.AppendMenu(MF_SEPARATOR);
        }
        const DWORD silent = CEditionDataMgr::GetSilentModulUpdate();
        // Any other value leaves out the entry together with its separator.
        if (silent == 0 || silent == 1) {
            AppendMachineEntry(menu, silent == 1 ? MF_STRING | MF_CHECKED : MF_STRING,
                               silent == 1 ? kCmdSilentUpdateOff : kCmdSilentUpdateOn, Text("TREE_ITEM_CTX_MENU_MOD_SILENT"));
            menu.AppendMenu(MF_SEPARATOR);
        }
        AppendSeatEntry(menu, MF_STRING, kCmdShowAuth, Text("TREE_ITEM_CTX_MENU_SHOW_AUTH"));
        // Remembers that entries exist above, so the firmware entry gets a separator for class 6,
        // but not for 2 or 5, where it comes first.
        added = true;
    }
    if (m_nClass == 6 || m_nClass == 2 || m_nClass == 5) {
        if (added) menu.AppendMenu(MF_SEPARATOR);
        AppendMachineEntry(menu, MF_STRING, kCmdUpdateFirmware, Text("TREE_ITEM_CTX_MENU_UPDATE_FIRMWARE"));
    }
}

void CTreeItemReader::OnContextCommand(UINT id) {
    switch (id) {
        case kCmdUpdateFirmware:
            if (MayRunMachineCommand()) status_tree_actions::RunFirmwareUpdateWizard(m_nReaderId);
            break;
        case kCmdModuleManager:
            if (MayRunMachineCommand()) {
                // The page's refresh is paused while the module manager is open and started again
                // with 2000 once it returns.
                if (g_statusPageTimer != nullptr) g_statusPageTimer->StopRefreshTimer();
                status_tree_actions::ShowModuleManager(m_nReaderId);
                if (g_statusPageTimer != nullptr) g_statusPageTimer->StartRefreshTimer(2000);
            }
            break;
        case kCmdSilentUpdateOn:
        case kCmdSilentUpdateOff:
            if (MayRunMachineCommand()) CEditionDataMgr::SetSilentModulUpdate(id == kCmdSilentUpdateOn ? 1 : 0);
            break;
        case kCmdShowAuth:
            if (MayRunSeatCommand()) CPcScReaderMgr::ShowAuth(m_nReaderId);
            break;
        default:
            break;
    }
    UpdateText();
}

// --- A reader's properties ---

std::string CTreeItemVersion::GetText() {
    // Without a valid firmware version the driver version is not shown either.
    if (!m_firmware.m_nValid) return Text("TREE_ITEM_FIRMWARE_UNKNOWN");
    // The language text needs six integer conversions: three for the firmware, then three for the
    // driver.
    return Format(Text("TREE_ITEM_FIRMWARE_KNOWN"), m_firmware[0], m_firmware[1], m_firmware[2], m_driver[0],
                  m_driver[1], m_driver[2]);
}

// Loads the port table afresh on each call and collects the ports from 1 to 64 that belong to this
// reader. One on ports 2 and 5 lists both with a comma between them; one without a port leaves
// just the label.
std::string CTreeItemReaderPort::GetText() {
    CReaderPortMgr ports;
    ports.LoadPorts();
    std::string text = "Ports: ";
    bool first = true;
    for (int port = 1; port <= kHighestCtPort; ++port) {
        if (ports.GetReaderOfPort(static_cast<CtPortNumber>(port)) != m_nReaderId) continue;
        if (!first) text += ", ";
        text += " " + std::to_string(port);
        first = false;
    }
    return text;
}

std::string CTreeItemSerNum::GetText() { return Format(Text("TREE_ITEM_SERNUM"), m_strNumber.c_str()); }

std::string CTreeItemReaderBuzzer::GetText() {
    if (m_nBuzzer == -1) return Text("TREE_ITEM_BUZZER_NOT_SUPPORTED");
    return Text(m_nBuzzer == 0 ? "TREE_ITEM_BUZZER_OFF" : "TREE_ITEM_BUZZER_ON");
}

void CTreeItemReaderBuzzer::AddContextMenuItems(CMenu& menu) {
    AppendSeatEntry(menu, MF_STRING, kCmdBuzzerOff, Text("APP_OFF"));
    AppendSeatEntry(menu, MF_STRING, kCmdBuzzerOn, Text("APP_ON"));
    // With -1, not supported, neither entry is checked, though both are still listed.
    if (m_nBuzzer != -1) menu.CheckMenuItem(m_nBuzzer == 0 ? kCmdBuzzerOff : kCmdBuzzerOn, MF_CHECKED);
}

void CTreeItemReaderBuzzer::OnContextCommand(UINT id) {
    if ((id == kCmdBuzzerOff || id == kCmdBuzzerOn) && MayRunSeatCommand()) {
        const int value = id == kCmdBuzzerOn ? 1 : 0;
        CPcScReaderMgr::SetReaderBuzzer(m_nReaderId, value);
        // GetText and the check mark read this member, so it takes the requested value at once and
        // the caption follows.
        m_nBuzzer = value;
    }
    UpdateText();
}

std::string CTreeItemReaderDisplayTimeout::GetText() {
    if (m_nSeconds == 0) return Text("TREE_ITEM_DSP_TIMEOUT_DEACT");
    // Whole minutes only: 90 seconds shows as 1 minute, and 30 seconds as 0 minutes, not as
    // deactivated.
    const long minutes = m_nSeconds / 60;
    return Format(Text("TREE_ITEM_DSP_TIMEOUT_MIN"), static_cast<int>(minutes), MinuteUnit(minutes).c_str());
}

void CTreeItemReaderDisplayTimeout::AddContextMenuItems(CMenu& menu) {
    for (const int minutes : {0, 1, 2, 4}) {
        const std::string text = minutes == 0 ? Text("TREE_ITEM_DSP_TIMEOUT_CTX_DEACT")
                                              : Format(Text("TREE_ITEM_DSP_TIMEOUT_CTX_MIN"), minutes,
                                                       MinuteUnit(minutes).c_str());
        // The command id is the base plus the minutes, so the ids are not consecutive: the entry
        // for 4 minutes is base + 4, and base + 3 is not offered.
        AppendSeatEntry(menu, MF_STRING, kCmdDisplayTimeout0 + static_cast<UINT>(minutes), text);
    }
    // 240 seconds gives base + 4 and checks the last entry. 180 seconds gives base + 3, which no
    // entry carries.
    menu.CheckMenuItem(kCmdDisplayTimeout0 + static_cast<UINT>(m_nSeconds / 60), MF_CHECKED);
}

void CTreeItemReaderDisplayTimeout::OnContextCommand(UINT id) {
    if (id >= kCmdDisplayTimeout0 && id <= kCmdDisplayTimeout0 + 4 && MayRunSeatCommand()) {
        // Turns the id back into seconds: base + 2 becomes 2 * 60 = 120.
        m_nSeconds = static_cast<LONG>(id - kCmdDisplayTimeout0) * 60;
        CPcScReaderMgr::SetDisplayTimeout(m_nReaderId, static_cast<int>(m_nSeconds));
    }
    UpdateText();
}

void CTreeItemDisplayLevel::AddContextMenuItems(CMenu& menu) {
    // The highest level is included, so a highest level of 6 yields seven entries, 0 to 6, with
    // consecutive ids from firstCommand. The id range after firstCommand must be free for them.
    for (int level = 0; level <= m_kind.highestLevel; ++level)
        AppendSeatEntry(menu, MF_STRING, m_kind.firstCommand + static_cast<UINT>(level), m_kind.text(level));
    // The reported level is asked for each time the menu is built, so the check mark does not
    // depend on an earlier choice.
    menu.CheckMenuItem(m_kind.firstCommand + static_cast<UINT>(m_kind.reported(m_strHwId)), MF_CHECKED);
}

void CTreeItemDisplayLevel::OnContextCommand(UINT id) {
    try {
        // The order of the conditions matters: set is called only for an id in range and a
        // permitted user, and only its failure throws. A foreign id or a missing right passes
        // silently.
        if (id >= m_kind.firstCommand && id <= m_kind.firstCommand + static_cast<UINT>(m_kind.highestLevel) &&
            MayRunSeatCommand() && !m_kind.set(m_strHwId, static_cast<int>(id - m_kind.firstCommand)))
            throw CExceptionExt(kDisplayLevelFailed, m_kind.request, 0, 0);
    } catch (const CExceptionExt& e) {
        // Reports both the failure thrown just above and a CExceptionExt raised by the level
        // functions themselves, so both look alike to the user.
        ShowTreeCommandError(static_cast<DWORD>(e.GetCode()), e.GetText());
    }
    UpdateText();
}

// Contrast runs from 0 to 6. The last string names the request in the error shown when setting a
// level fails.
CTreeItemReaderContrastData::CTreeItemReaderContrastData(std::string hardwareId)
    : CTreeItemDisplayLevel(std::move(hardwareId), {6, kCmdContrast0, &CPcScReaderMgr::GetDisplayContrast,
                                                    &CPcScReaderMgr::SetDisplayContrast,
                                                    &CReaderPortMgr::GetContrastText, "SetDisplayContrast"}) {}

std::string CTreeItemReaderContrastData::GetText() {
    return Format(Text("TREE_ITEM_CONTRAST"),
                  CReaderPortMgr::GetContrastText(CPcScReaderMgr::GetDisplayContrast(m_strHwId)).c_str());
}

// Backlight runs from 0 to 5, so its menu has six entries; everything else follows the shared
// display-level code.
CTreeItemDisplayBacklight::CTreeItemDisplayBacklight(std::string hardwareId)
    : CTreeItemDisplayLevel(std::move(hardwareId), {5, kCmdBacklight0, &CPcScReaderMgr::GetDisplayBacklight,
                                                    &CPcScReaderMgr::SetDisplayBacklight,
                                                    &CReaderPortMgr::GetBacklightText, "SetDisplayBacklight"}) {}

// The caption shows the level stored in the registry, the menu's check mark the level the service reports.
std::string CTreeItemDisplayBacklight::GetText() {
    return Format(Text("TREE_ITEM_DISPLAYBACKGROUND"),
                  CReaderPortMgr::GetBacklightText(CReaderPortMgr::GetDisplayBacklight(m_strHwId)).c_str());
}

std::string CTreeItemCcidActiveModule::GetText() {
    CMemBlock bytes;
    // Only an answer of exactly 115 bytes is used, and then its byte at index 15 is shown; a
    // failed read or another length shows -1.
    const bool whole = CReaderPortMgr::ReadIdBytes(m_nReaderId, bytes) && bytes.GetLength() == 115;
    return Format(Text("TREE_ITEM_ACTIVE_MOD"), whole ? static_cast<int>(bytes[15]) : -1);
}

std::string CTreeItemATR::GetText() { return m_strAtr.empty() ? Text("TREE_ITEM_ATR_NO_CARD") : "ATR: " + m_strAtr; }

// --- What the service knows of a reader's use ---

std::string CTreeItemMaxLockMode::GetText() {
    // The caption is asked for even when no reader data has been set; the items below answer "?"
    // in the same way.
    if (!m_pReader) return "?";
    CPcScSubSystem subsystem;
    std::string result;
    if (subsystem.LoadWinScard() && subsystem.EstablishContext()) {
        CPcScReader reader(&subsystem, m_pReader->m_strPcscDev);
        const DWORD avoidDirect =
            registry_values::GetDword(Root::Machine, CEditionDataMgr::kControlCenterKey, "AvoidScardShareDirect", 0);
        const DWORD both = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        // Tries the share modes from strongest to weakest, and the first that connects is the
        // answer. Direct mode asks for no protocol, the other two accept T=0 or T=1, and a nonzero
        // AvoidScardShareDirect skips the direct attempt.
        if (avoidDirect == 0 && reader.Connect(SCARD_SHARE_DIRECT, 0))
            result = "Direct";
        else if (reader.Connect(SCARD_SHARE_EXCLUSIVE, both))
            result = "Exclusive";
        else if (reader.Connect(SCARD_SHARE_SHARED, both))
            result = "Shared";
        if (!result.empty()) {
            // The connection was only a probe and is given up at once, since an exclusive one
            // would keep other programs from the reader. SCARD_LEAVE_CARD leaves the card as it
            // is, without a reset.
            reader.Disconnect(SCARD_LEAVE_CARD);
        } else {
            // This is the error of the shared attempt, the last one made.
            const LONG error = reader.GetLastError();
            // Compared as DWORD because the code has its top bit set and would be negative as a
            // LONG.
            result = static_cast<DWORD>(error) == kCardRemoved
                         ? Text("TREE_ITEM_LOCK_MODE_NO_CARD")
                         : Format("0x%08X - %s", static_cast<unsigned>(error),
                                  CPcScSubSystem::FormatErrorText(error).c_str());
        }
        subsystem.ReleaseContext();
    } else {
        const LONG error = subsystem.GetLastError();
        result = Format("0x%08X - %s", static_cast<unsigned>(error), CPcScSubSystem::FormatErrorText(error).c_str());
    }
    return "Max. Lock Mode <" + result + ">";
}

std::string CTreeItemCtapiPid::GetText() {
    if (!m_pReader) return "?";
    // A process id of 0 means that no application is known; the thread and application captions
    // below use the same test.
    if (m_pReader->m_nCtapiPid != 0) return Format("PID: %d", static_cast<int>(m_pReader->m_nCtapiPid));
    return Text("TREE_ITEM_PID_NO");
}

std::string CTreeItemCtapiTid::GetText() {
    if (!m_pReader) return "?";
    // Tests the process id, not the thread id, so the three captions switch between known and
    // unknown together.
    if (m_pReader->m_nCtapiPid != 0) return Format("TID: %d", static_cast<int>(m_pReader->m_nCtapiTid));
    return Text("TREE_ITEM_TID_NO");
}

std::string CTreeItemCtapiApp::GetText() {
    if (!m_pReader) return "?";
    if (m_pReader->m_nCtapiPid != 0) return Format(Text("TREE_ITEM_APP_EXE"), m_pReader->m_strCtapiApp.c_str());
    return Text("TREE_ITEM_APP_NO");
}

std::string CTreeItemTimeStamp::GetText() {
    if (!m_pReader) return "?";
    // The service's stamps are seconds since 1970, carried as 32 bits.
    const auto seconds = static_cast<std::uint32_t>(m_pReader->m_timeStamps[m_nWorker]);
    const SYSTEMTIME local = platform::ToLocalTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    // Workers are counted from 0 but shown from 1: worker 0 appears as "TS1".
    return Format("TS%d: %02d:%02d:%02d", m_nWorker + 1, local.wHour, local.wMinute, local.wSecond);
}

std::string CTreeItemReaderAccessRoot::GetText() { return Text("TREE_ITEM_OBJ_ACCESS"); }

std::string CTreeItemReaderApplicationFolder::GetText() { return Text("TREE_ITEM_APPLICATIONS"); }

// The caption is built once, here: with hex, 255 appears as 0x000000FF, otherwise as 255.
CTreeItemReaderApplicationData::CTreeItemReaderApplicationData(const std::string& label, DWORD number, bool hex)
    : CTreeItemPropertyText(hex ? Format("%s: 0x%08X", label.c_str(), static_cast<unsigned>(number))
                                : Format("%s: %d", label.c_str(), static_cast<int>(number)),
                            kImgChevron) {}

// --- The smart-card API's groups and readers ---

HTREEITEM CTreeItemPcScReaderInGroup::InsertWithName(HTREEITEM parent, const std::string& name) {
    // Set before Insert, which asks for the caption straight away.
    m_strName = name;
    return Insert(parent);
}

HTREEITEM CTreeItemPcScReaderGroup::InsertWithReaders(HTREEITEM parent, const std::string& group) {
    m_strName = group;
    HTREEITEM node = Insert(parent);
    CPcScSubSystem subsystem;
    std::vector<std::string> readers;
    std::string groups = group;
    // The list of groups must end with two zeros: this adds one, and c_str() supplies the other.
    groups.push_back('\0');
    // The result can be ignored because readers is empty after a failure, and the group then
    // simply has no children.
    ListPcScReaders(subsystem, readers, groups.c_str());
    for (const std::string& reader : readers) {
        auto* item = new CTreeItemPcScReaderInGroup;
        // Must come before the insertion, which works through m_pTree; the list then owns the new
        // item.
        item->SetTreeCtrl(m_pTree);
        item->InsertWithName(node, reader);
    }
    return node;
}

HTREEITEM CTreeItemPcScReaderGroups::InsertWithGroups(HTREEITEM parent) {
    HTREEITEM node = Insert(parent);
    CPcScSubSystem subsystem;
    std::vector<std::string> groups;
    if (subsystem.LoadWinScard() && subsystem.EstablishContext()) {
        subsystem.ListReaderGroups(groups);
        // The names are already copied, so the context is released before the groups are inserted,
        // each of which opens a context of its own.
        subsystem.ReleaseContext();
    }
    for (const std::string& group : groups) {
        auto* item = new CTreeItemPcScReaderGroup;
        item->SetTreeCtrl(m_pTree);
        item->InsertWithReaders(node, group);
    }
    return node;
}

HTREEITEM CTreeItemPcScSubsystemError::InsertWithError(HTREEITEM parent, const CPcScSubSystem& subsystem) {
    // Stored before Insert, because GetText chooses its caption by this code.
    m_nError = subsystem.GetLastError();
    m_strCaption = Format("Error: 0x%08X - %s", static_cast<unsigned>(m_nError), subsystem.GetLastErrorText().c_str());
    HTREEITEM node = Insert(parent);
    // Who starts the service and how, on a line of its own below, so that it is read whole.
    if (m_nError == SCARD_E_NO_SERVICE && node != nullptr) {
        auto* how = new CTreeItemUniversal(Text("TREE_ITEM_PCSC_NO_SERVICE_START"), kImgProperty);
        how->SetTreeCtrl(m_pTree);
        how->Insert(node);
        // Expanded only after the child is there, so that the added line is visible at once.
        m_pTree->Expand(node, TVE_EXPAND);
    }
    return node;
}

std::string CTreeItemPcScSubsystemError::GetText() {
    // An ordinary user cannot start the root's host and service: the English system text named neither
    // what is missing nor who may start it.
    if (m_nError == SCARD_E_NO_SERVICE) return Text("TREE_ITEM_PCSC_NO_SERVICE");
    return m_strCaption;
}

// --- Services ---

std::string CPcScTreeItemRootPcSc::GetText() { return Text("TREE_ITEM_SERVICES"); }

// Maps the state codes of CPcScService::GetState. The paused state 7 shares the image of the
// pending states, and an unreadable status, 101, falls to the warning.
int CPcScTreeItemNtService1::ImageOfState(int state) {
    switch (state) {
        case 4: return kImgServiceRunning;
        case 1: return kImgServiceStopped;
        case CPcScService::kNotInstalled: return kImgServiceMissing;
        case 2:
        case 3:
        case 5:
        case 6:
        case 7: return kImgServicePending;
        default: return kImgWarning;
    }
}

// Queries the service manager on each call, so UpdateImage always compares with the current state.
int CPcScTreeItemNtService1::GetImage() { return ImageOfState(GetService().GetState()); }

void CPcScTreeItemNtServiceEx::AddContextMenuItems(CMenu& menu) {
    AppendMachineEntry(menu, MF_STRING, kCmdRestartService, "Restart Service");
}

void CPcScTreeItemNtServiceEx::OnContextCommand(UINT id) {
    if (id == kCmdRestartService && MayRunMachineCommand()) {
        CServiceManager services;
        const char* name = m_strServiceName.c_str();
        bool done = services.Stop(nullptr, name, FALSE) != FALSE;
        // Stop and Start use the same manager object, so the service handle and name left by Stop
        // are dropped in between.
        services.CloseService();
        services.SetServiceName("");
        // Start is attempted only after a successful Stop; either failure leads to the one message
        // below.
        done = done && services.Start(nullptr, name, FALSE) != FALSE;
        if (!done) {
            // Read before the message is built, as later calls may overwrite it.
            const DWORD error = GetLastError();
            AfxMessageBox(Format("Can't restart service.\nError: %d - %s", static_cast<int>(error),
                                 CServiceManager::ErrorText(error).c_str()),
                          MB_OK | MB_ICONERROR);
        }
        // Done after a failure too, since the service may by then be stopped.
        UpdateImage();
    }
    UpdateText();
}

// Only the service name and the caption differ here; the restart entry and its handling come from
// CPcScTreeItemNtServiceEx, as they do for the class below.
CPcScTreeItemMsScRmNT::CPcScTreeItemMsScRmNT() : CPcScTreeItemNtServiceEx("scardsvr", Text("TREE_ITEM_SCARDSVR")) {}

CPcScTreeItemKvServiceRoot::CPcScTreeItemKvServiceRoot()
    : CPcScTreeItemNtServiceEx("cardsvc", Text("TREE_ITEM_KV_PCSC_SERVICE")) {}

std::string CPcScTreeItemScardDllLoadRoot::GetText() { return Text("TREE_ITEM_WINSCARD_ROOT"); }
