// The three large answers of the control requests: the reader list (GET_CONNECTED_READERS and its
// short form GET_PNP_ID), the system configuration (GET_SYS_CONFIG) and the smart-card process list
// (GET_WINSCARD_PROCESS_LIST), element by element as the device manager parses them.
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>

#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/ctinfo/simple_process_api.h"
#include "common/cardaccess/reader_module_list.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry.h"
#include "platform/base/library.h"
#include "platform/base/machine_facts.h"
#include "platform/base/user_identity.h"
#include "platform/client/processes/process.h"

namespace {

// Holds the policy value EnableScPnP, which GetSysConfig reads on Windows 7 to 10 only.
constexpr const char* kScPnpKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP";
// The three sizes are compared with the length of a block before fixed offsets are read from it.
// They cover the highest offsets used below: byte 753 of the reader info, the time text from 77 of
// a module entry and byte 111 of the TPX ID. A new field must stay within its size.
constexpr DWORD kTrxReaderInfoSize = 756;
constexpr DWORD kTrxModuleEntrySize = 84;
constexpr DWORD kTpxIdSize = 115;

// Puts the lowest byte first, so 0B 0A 00 00 gives 0x0A0B. Each byte is widened to DWORD before
// its shift, which keeps a top byte of 0x80 or more out of the sign bit of an int. The caller must
// have checked that four bytes exist at the offset.
DWORD Le32(const CMemBlock& block, DWORD offset) {
    return static_cast<DWORD>(block.GetAt(offset)) | static_cast<DWORD>(block.GetAt(offset + 1)) << 8 |
           static_cast<DWORD>(block.GetAt(offset + 2)) << 16 | static_cast<DWORD>(block.GetAt(offset + 3)) << 24;
}

// The text at `offset` up to its zero byte, never past `size` bytes nor the block's end.
std::string TextAt(const CMemBlock& block, DWORD offset, DWORD size) {
    // A field that fills its whole size needs no zero byte: with offset 36 and size 11, the bytes
    // "0123456789ABCDEF" give "0123456789A". An offset at or past the end of the block gives an
    // empty text.
    std::string text;
    for (DWORD i = offset; i < offset + size && i < block.GetLength(); ++i) {
        const BYTE c = block.GetAt(i);
        if (c == 0) break;
        text += static_cast<char>(c);
    }
    return text;
}

// A format with a single conversion ignores `b`, as printf functions evaluate surplus arguments
// and drop them. The result is cut at 31 characters, so this suits short number formats only.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
    char text[32];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The long long parameter holds both the full DWORD range and negative values, so 0xFFFFFFFF is
// written as 4294967295 while the -1 of WIN_ENABLE_SC_PNP stays -1.
void AddNumber(CXmlFile& doc, const char* name, long long value) { doc.AddChildElem(name, std::to_string(value)); }

// Takes the modules from the registry under the reader's ID, not from the list record. MODULES is
// written even when no module is stored. Each IntoElem is paired with an OutOfElem, so that the
// next MODULE becomes a sibling and not a child of the one before.
void AddVintaModules(CXmlFile& doc, ReaderId id) {
    CReaderModuleList modules;
    modules.LoadFromRegistry(id);
    doc.AddChildElem("MODULES");
    doc.IntoElem();
    for (int i = 0; i < modules.GetCount(); ++i) {
        const CReaderModuleEntry& module = *modules.GetAt(i);
        doc.AddChildElem("MODULE");
        doc.AddChildAttrib("ID", std::to_string(i));
        doc.IntoElem();
        doc.AddChildElem("MOD_NAME", module.m_strName);
        AddNumber(doc, "MOD_STATE", module.m_nState);
        AddNumber(doc, "MOD_VERSION_0", module.m_version[0]);
        AddNumber(doc, "MOD_VERSION_1", module.m_version[1]);
        // The second bank byte is printed first: the bytes 01 02 give "0x0201".
        doc.AddChildElem("MOD_BANK", Format("0x%02X%02X", module.m_bank[1], module.m_bank[0]));
        doc.AddChildElem("MOD_DATE", module.m_strDate);
        doc.AddChildElem("MOD_TIME", module.m_strTime);
        doc.AddChildElem("MOD_RAM_START", Format("0x%04X", module.m_nRamStart));
        doc.AddChildElem("MOD_RAM_STOP", Format("0x%04X", module.m_nRamStop));
        // MOD_STATE is written a second time, with the same value as above. Both places belong to
        // the element order of the answer, so a reader of the XML meets the name twice in one
        // MODULE.
        AddNumber(doc, "MOD_STATE", module.m_nState);
        AddNumber(doc, "MOD_ID", module.m_nNumber);
        AddNumber(doc, "MOD_TYPE", module.m_nKind);
        AddNumber(doc, "MOD_HW_CONFIG", module.m_nHwConfig);
        AddNumber(doc, "MOD_CONTRAST_VALID", module.m_bContrastValid);
        AddNumber(doc, "MOD_CONTRAST", module.m_nContrast);
        AddNumber(doc, "MOD_SCROLL_VALID", module.m_bScrollValid);
        for (int s = 0; s < 4; ++s) AddNumber(doc, ("MOD_SCROLL_" + std::to_string(s)).c_str(), module.m_scroll[s]);
        doc.OutOfElem();
    }
    doc.OutOfElem();
}

void AddTpxFields(CXmlFile& doc, const CMemBlock& id) {
    // With another length the offsets below would not apply, so the TPX elements are left out
    // altogether and the record ends with PCSC_READERS.
    if (id.GetLength() != kTpxIdSize) return;
    AddNumber(doc, "TPX_ACTIVE_MOD", id.GetAt(15));
    std::string serial;
    // The serial number occupies every second byte: 93, 95 and so on up to 111, which makes at
    // most ten characters. A zero at one of these places ends it early; the bytes in between are
    // not looked at.
    for (DWORD i = 93; i <= 111 && id.GetAt(i) != 0; i += 2) serial += static_cast<char>(id.GetAt(i));
    doc.AddChildElem("TPX_SERNUM", serial);
    // The size passed is that of the whole block, so these texts end at their zero byte or at the
    // end of the block. A date of ten characters from 42 fills the bytes up to 51, has its zero at
    // 52, and the time follows at 53.
    doc.AddChildElem("TPX_PRODUCT_DATE", TextAt(id, 42, kTpxIdSize));
    doc.AddChildElem("TPX_PRODUCT_TIME", TextAt(id, 53, kTpxIdSize));
    doc.AddChildElem("TPX_TEST_DATE", TextAt(id, 59, kTpxIdSize));
    doc.AddChildElem("TPX_TEST_TIME", TextAt(id, 70, kTpxIdSize));
    doc.AddChildElem("TPX_FIRST_DATE", TextAt(id, 76, kTpxIdSize));
    doc.AddChildElem("TPX_FIRST_TIME", TextAt(id, 87, kTpxIdSize));
}

// Writes three parts that do not depend on each other: the fixed fields of the reader info, the
// state of the module store, and the module entries. A reader info block of unexpected length
// drops the first part only.
void AddTrxFields(CXmlFile& doc, const ReaderListRecord& record) {
    const CMemBlock& info = record.m_readerInfo;
    if (info.GetLength() == kTrxReaderInfoSize) {
        static constexpr struct {
            const char* name;
            DWORD offset;
        } kNumbers[] = {{"TRX_OBJ_SIZE", 0},  {"TRX_CONTENT_MASK", 4}, {"TRX_PID", 8},         {"TRX_HW_MASK", 12},
                        {"TRX_VERSION", 16},  {"TRX_HW_VERSION", 20},  {"TRX_FLASH_SIZE", 24}, {"TRX_HEAP_SIZE", 28}};
        // The table order, not the offset, decides the order of the elements in the answer. The
        // same holds for the text and module tables below, so moving a row changes the XML that is
        // parsed.
        for (const auto& field : kNumbers) AddNumber(doc, field.name, Le32(info, field.offset));
        doc.AddChildBlock("TRX_KEY", info.Mid(32, 4));
        static constexpr struct {
            const char* name;
            DWORD offset;
            DWORD size;
        } kTexts[] = {{"TRX_SERNUM", 36, 11},          {"TRX_VENDOR", 47, 128},           {"TRX_PRODUCT_STR", 175, 128},
                      {"TRX_PRODUCT_DATE", 303, 11},   {"TRX_PRODUCT_TIME", 314, 6},      {"TRX_TEST_DATE", 320, 11},
                      {"TRX_TEST_TIME", 331, 6},       {"TRX_COMMISSION_DATE", 337, 11},  {"TRX_COMMISSION_TIME", 348, 6},
                      {"TRX_COM_STR", 354, 6}};
        // The sizes make the texts adjoin: the serial number covers 36 to 46 and the vendor starts
        // at 47. A serial number without a zero byte therefore stops at its limit instead of
        // running on into the vendor.
        for (const auto& field : kTexts) doc.AddChildElem(field.name, TextAt(info, field.offset, field.size));
        AddNumber(doc, "TRX_PORT_ID", Le32(info, 360));
        doc.AddChildElem("TRX_IFD_BRIDGE", TextAt(info, 364, 256));
        doc.AddChildElem("TRX_HW_STR", TextAt(info, 620, 128));
        doc.AddChildElem("TRX_SECODER_INFO");
        doc.IntoElem();
        AddNumber(doc, "TRX_SECODER_FMOD_ID", Le32(info, 748));
        AddNumber(doc, "TRX_SECODER_FMOD_REV", info.GetAt(752));
        AddNumber(doc, "TRX_SECODER_FMOD_VER", info.GetAt(753));
        doc.OutOfElem();
    }
    doc.AddChildBlock("TRX_MOD_STORE_INFO", record.m_moduleStoreState);
    const CMemBlock& store = record.m_moduleStoreInfo;
    // Only whole entries can be read: 168 bytes hold two, with the IDs 0 and 1, while 100 bytes
    // leave MODULES out. An empty store passes, since 0 % 84 is 0, and yields a MODULES element
    // without children.
    if (store.GetLength() % kTrxModuleEntrySize != 0) return;
    doc.AddChildElem("MODULES");
    doc.IntoElem();
    for (DWORD i = 0; i < store.GetLength() / kTrxModuleEntrySize; ++i) {
        const CMemBlock entry = store.Mid(i * kTrxModuleEntrySize, kTrxModuleEntrySize);
        doc.AddChildElem("MODULE");
        doc.AddChildAttrib("ID", std::to_string(i));
        doc.IntoElem();
        AddNumber(doc, "MOD_OBJ_SIZE", Le32(entry, 0));
        // The name is written as a byte block and not as text, unlike the date and time below. Its
        // 17 bytes from 48 end just before the date at 65.
        doc.AddChildBlock("MOD_NAME", entry.Mid(48, 17));
        // Here the element order differs from the layout: MOD_STATE at offset 8 comes before
        // MOD_CONT_MASK at offset 4. Sorting the rows by offset would change the answer.
        static constexpr struct {
            const char* name;
            DWORD offset;
        } kNumbers[] = {{"MOD_STATE", 8},          {"MOD_CONT_MASK", 4},       {"MOD_ID", 12},
                        {"MOD_VARIANT", 16},       {"MOD_BASE_ADR", 20},       {"MOD_CODE_SIZE", 24},
                        {"MOD_VERSION", 28},       {"MOD_REVISION", 32},       {"MOD_REQ_KERNEL_VER", 36},
                        {"MOD_REQ_KERNEL_REV", 40}, {"MOD_HEAP_SIZE", 44}};
        for (const auto& field : kNumbers) AddNumber(doc, field.name, Le32(entry, field.offset));
        // The limit is what remains of the entry, 19 bytes from 65 and 7 bytes from 77, so the
        // zero byte normally ends the date before the time begins.
        doc.AddChildElem("MOD_DATE", TextAt(entry, 65, kTrxModuleEntrySize - 65));
        doc.AddChildElem("MOD_TIME", TextAt(entry, 77, kTrxModuleEntrySize - 77));
        doc.OutOfElem();
    }
    doc.OutOfElem();
}

// The children of one READER element, in the order the device manager reads them.
void AddReaderRecord(CXmlFile& doc, const ReaderListRecord& record, CPcScReaderContext& context) {
    // The three client values are copied under one lock, so that process, thread and application
    // belong to the same client even if it changes meanwhile. The lock is released before the XML
    // is built.
    std::string app;
    DWORD pid = 0;
    DWORD tid = 0;
    {
        std::lock_guard lock(context.m_clientLock);
        pid = context.m_nCtApiClientPid;
        tid = context.m_nCtApiClientTid;
        app = context.m_sCtApiClientApp;
    }
    AddNumber(doc, "READER_TYPE", record.m_nReaderId);
    doc.AddChildElem("READER_ID", record.m_sReaderIdText);
    doc.AddChildBlock("READER_VERSION", record.m_version);
    doc.AddChildElem("READER_NAME", record.m_sDisplayName);
    doc.AddChildBlock("READER_ID_RAW", record.m_idBytes);
    doc.AddChildBlock("READER_HW", record.m_hwBytes);
    doc.AddChildElem("READER_HW_ID", record.m_sHardwareTag);
    AddNumber(doc, "DISPLAY_CONTRAST_SUPPORTED", record.m_bDisplayContrastSupported ? 1 : 0);
    AddNumber(doc, "READER_PT_ID", record.m_nModelClass);
    AddNumber(doc, "CONNECTED", record.m_nConnectionState);
    doc.AddChildElem("PCSC_DEV", record.m_sPcScDeviceName);
    AddNumber(doc, "PCSC_SLOT", record.m_nSlot);
    AddNumber(doc, "CARD_STATUS", record.m_nCardState);
    doc.AddChildBlock("CARD_ATR", record.m_atr);
    AddNumber(doc, "PCSC_ACTIVE", record.m_bPcScActive ? 1 : 0);
    AddNumber(doc, "CTAPI_PID", pid);
    AddNumber(doc, "CTAPI_TID", tid);
    doc.AddChildElem("CTAPI_APP", app);
    AddNumber(doc, "ACTIVATION_ID", record.m_nActivationId);
    AddNumber(doc, "CHECK_STATUS_INTERVAL", record.m_nCheckStatusInterval);
    doc.AddChildElem("VERSION_FIRMWARE", record.m_firmwareVersion.Format());
    doc.AddChildElem("VERSION_DRIVER", record.m_driverVersion.Format());
    AddNumber(doc, "BUZZER", record.m_nBuzzer);
    AddNumber(doc, "DISPLAY_TIMEOUT", record.m_nDisplayTimeout);
    // The stamps are cut to their low 32 bits: 0x100000002 is written as 2. Values taken from the
    // answer therefore wrap and cannot be ordered over long spans.
    AddNumber(doc, "TIMESTAMP_CTAPI_MGR", static_cast<DWORD>(record.m_stamps[0]));
    AddNumber(doc, "TIMESTAMP_CARD_MGR", static_cast<DWORD>(record.m_stamps[1]));
    AddNumber(doc, "TIMESTAMP_REQUEST_MGR", static_cast<DWORD>(record.m_stamps[2]));
    AddNumber(doc, "INV_CTAPI_OBJ", context.m_nLostCtApiClients.load());
    doc.AddChildElem("PCSC_READERS");
    doc.IntoElem();
    // One element is written per pair of group and name, so a reader that belongs to two groups
    // appears twice.
    for (const auto& [group, name] : record.m_pcscReaders) {
        doc.AddChildElem("PCSC_READER");
        doc.AddChildAttrib("GROUP", group);
        doc.AddChildAttrib("READER", name);
    }
    doc.OutOfElem();
    // The model class selects the reader-specific tail of the record. For a class not named here
    // the record ends with PCSC_READERS.
    switch (record.m_nModelClass) {
        case 2:
            AddVintaModules(doc, record.m_nReaderId);
            break;
        case 5:
            AddTpxFields(doc, record.m_idBytes);
            break;
        case 6:
            AddTrxFields(doc, record);
            break;
        default:
            break;
    }
}

std::string ReadSid() {
    std::string sid;
    CRegistry(HKEY_LOCAL_MACHINE).ReadString(CReaderPortMgr::kProductKey, "SID", sid);
    return sid;
}

}  // namespace

// `text` carries the request in and the answer out. It is replaced only once the whole list is
// built, so after an exception the caller still finds its request there, together with kException.
DWORD CCtInfoMgr::GetConnectedReaders(std::string& text) {
    try {
        const std::string sid = ReadSid();
        CXmlFile request(text);
        request.ResetPos();
        // The filter sets both which readers appear and how much is said of them. Without
        // PARAMETER it is eReaderTypeNone, which lists the readers by ID alone; -1 gives full
        // records for all readers listed; a reader's own ID gives the full record of that one.
        const int filter = request.FindElem("PARAMETER") ? request.GetChildInt("READER_TYPE") : eReaderTypeNone;
        CXmlFile doc;
        doc.AddElem("CONNECTED_READERS");
        doc.AddAttrib("PNP", std::to_string(ReaderChangeCounter().load()));
        doc.AddAttrib("TC", std::to_string(m_pThreads != nullptr ? m_pThreads->GetCount() : 0));
        doc.AddAttrib("SID", sid);
        if (m_pThreads != nullptr) {
            // The guard lives to the end of this block and so spans the whole walk over the raw
            // context pointers.
            auto use = m_pThreads->UseContexts();
            for (CPcScReaderContext* context : m_pThreads->GetContexts()) {
                ReaderListRecord record;
                record.m_nReaderId = context->m_nReaderId;
                record.m_sDisplayName = CReaderPortMgr::GetDisplayName(context->m_nReaderId);
                // Access is taken anew for each reader and given up at the end of the pass, also
                // when `continue` leaves it early, so no two readers are held at once here.
                ReaderAccess access(*context);
                access->FillListRecord(record);
                const bool wanted = filter == context->m_nReaderId || filter == eReaderTypeNone || filter == -1;
                // A reader that is not connected still counts while it is suspended. Asking for a
                // reader by its ID does not override this: if it is neither connected nor
                // suspended, the answer has no READER element.
                if (!wanted || (record.m_nConnectionState == 0 && !context->m_bSuspended)) continue;
                // The first fill supplied the connection state for the test above, which keeps
                // option queries away from readers that are skipped. The second fill brings the
                // record up to date after the query.
                access->QueryReaderOptions();
                access->FillListRecord(record);
                doc.AddChildElem("READER");
                doc.AddChildAttrib("ID", std::to_string(context->m_nReaderId));
                if (filter == eReaderTypeNone) continue;
                doc.IntoElem();
                AddReaderRecord(doc, record, *context);
                doc.OutOfElem();
            }
        }
        text = doc.GetDocument();
        return kDone;
    } catch (const std::exception& e) {
        Log(std::string("INFO: ##Error GET_CONNECTED_READERS (") + e.what() + ")");
        return kException;
    } catch (...) {
        Log("INFO: ##Error GET_CONNECTED_READERS");
        return kException;
    }
}

// Gives the same root and PNP counter as GetConnectedReaders but takes no reader access, so it
// does not wait for a busy reader. The incoming text is not looked at.
DWORD CCtInfoMgr::GetPnpId(std::string& text) {
    CXmlFile doc;
    doc.AddElem("CONNECTED_READERS");
    doc.AddAttrib("PNP", std::to_string(ReaderChangeCounter().load()));
    text = doc.GetDocument();
    return kDone;
}

DWORD CCtInfoMgr::GetSysConfig(std::string& text) {
    Log("INFO: <GET_SYS_CONFIG>");
    CRegistry registry(HKEY_LOCAL_MACHINE);
    const char* key = CReaderPortMgr::kProductKey;
    // `value` starts as the fallback and is overwritten by a stored value, so a missing entry
    // yields the default given at the call.
    auto dword = [&](const char* name, DWORD fallback) {
        DWORD value = fallback;
        registry.ReadDword(key, name, value);
        return static_cast<int>(value);
    };
    std::string language;
    // This request also writes: if no language is stored, "DE" is both answered and saved, and
    // later reads find it in the registry.
    if (!registry.ReadString(key, "LangID", language)) {
        language = "DE";
        registry.WriteString(key, "LangID", language.c_str());
    }
    DWORD vinta = 0;
    const BOOL hasVinta = registry.ReadDword(key, "vintaFlag", vinta);
    const DWORD os = COsTypeInfo::GetOsType();
    // -1 tells that the policy does not apply to this system. On the four systems below, a missing
    // policy value counts as 1.
    int enableScPnp = -1;
    if (os == OS_WIN7 || os == OS_WIN8 || os == OS_WIN81 || os == OS_WIN10) {
        DWORD value = 1;
        registry.ReadDword(kScPnpKey, "EnableScPnP", value);
        enableScPnp = static_cast<int>(value);
    }
    std::string sid;
    registry.ReadString(key, "SID", sid);
    const COsTypeInfo osInfo;
    char clientOs[128];
    std::snprintf(clientOs, sizeof clientOs, "%s SP: %d", COsTypeInfo::GetOsName().c_str(), osInfo.GetServicePackNumber());
    const auto account = platform::ProcessAccount(0);
    // Without a hook the port is reported as closed.
    const BOOL serialOpen = m_hooks.isVirtualSerialPortOpen ? m_hooks.isVirtualSerialPortOpen() : FALSE;

    CXmlFile doc;
    doc.AddElem("SYS_CONFIG");
    doc.AddAttrib("CFG", "1");
    AddNumber(doc, "DIM_DESKTOP", dword("DimDesktop", 1));
    doc.AddChildElem("LANG_ID", language);
    AddNumber(doc, "KEY_EVENT", dword("BeepOnSecurePin", 1));
    AddNumber(doc, "OPT_BLIND", dword("SupportBlind", 0));
    AddNumber(doc, "OPT_TCOS", dword("Tcos", 0));
    AddNumber(doc, "OPT_CTX_READER_NAMES", dword("CtxReaderNames", 0));
    // The stored number is reduced to a flag: 3 becomes 1, while 0 or a missing value becomes 0.
    AddNumber(doc, "FLAG_VINTA", hasVinta && vinta != 0 ? 1 : 0);
    // The double C in the element name, as in PROCCESS of the process list, is part of the
    // answer's format; correcting the spelling would hide the element from whoever looks it up.
    AddNumber(doc, "OPT_NO_PROCCESS_LIST", dword("NoProcessList", 0));
    AddNumber(doc, "OPT_MAP_ATR", dword("MapAtr", 1));
    AddNumber(doc, "WTS_COM_PORT", dword("WtsComPort", 10));
    AddNumber(doc, "WTS_COM_PORT_ACTIVE", serialOpen ? 1 : 0);
    AddNumber(doc, "SUPPORT_PCSC", dword("SupportPcSc", 1));
    AddNumber(doc, "WIN_ENABLE_SC_PNP", enableScPnp);
    doc.AddChildElem("SID", sid);
    doc.AddChildElem("CLIENT_OS", clientOs);
    doc.AddChildElem("CLIENT_NAME", account ? account->domain : std::string());
    doc.AddChildElem("CLIENT_SU_VERSION", CEditionDataMgr::GetSuiteVersion().Format());
    text = doc.GetDocument();
    return kDone;
}

// Narrows the running processes in steps: those with the library loaded, then those of this root,
// then those the caller may see. `text` is set at the very end, so an exception leaves it as it
// came; it is logged and, unlike in GetConnectedReaders, the result is still kDone.
DWORD CCtInfoMgr::GetWinscardProcessList(std::string& text, const CtInfoCaller& caller) {
    try {
        std::string library = std::string(platform::kSystemFolder) + "\\winscard.dll";
        // Reduces each run of backslashes to one, so that the path is the same whether or not the
        // folder ends in a backslash. One character is erased per pass until no pair is left,
        // which also handles three in a row.
        for (std::size_t at; (at = library.find("\\\\")) != std::string::npos;) library.erase(at, 1);
        CSimpleProcessAPI processes;
        CSimpleProcessAPI::ProcessMap all;
        CSimpleProcessAPI::ProcessMap found;
        processes.GetProcessList(all);
        processes.FindProcessesWithModule(library, all, found);
        // Only this root's processes: the machine may run other roots (other users' among them),
        // whose programs load a library of the same name. A process belongs to this root when it
        // is connected to this root's system host; without the host's answer nothing is listed.
        const auto ofThisRoot = platform::ProcessesOfCurrentRoot();
        const std::set<DWORD> rootProcesses = ofThisRoot ? std::set<DWORD>(ofThisRoot->begin(), ofThisRoot->end())
                                                         : std::set<DWORD>();
        // The service may read what the caller may not: other users' processes are shown to
        // privileged callers only.
        const bool seesAll = caller.m_bInProcess || platform::IsPrivilegedUser(caller.m_nUserId);
        CXmlFile doc;
        doc.AddElem("SYS_CONFIG");
        doc.AddChildElem("WINSCARD_LOADED");
        doc.IntoElem();
        for (const auto& [id, name] : found) {
            const DWORD pid = static_cast<DWORD>(std::stoul(id));
            if (!rootProcesses.count(pid)) continue;
            std::uint32_t owner = 0;
            // A process whose owner cannot be determined is left out for an ordinary caller. For a
            // caller who sees everything, the owner is not looked up at all.
            if (!seesAll && (!platform::GetProcessUserId(pid, owner) || owner != caller.m_nUserId)) continue;
            doc.AddChildElem("PROCCESS");
            doc.AddChildAttrib("PID", id);
            doc.AddChildAttrib("EXE", processes.GetProcessExePath(pid));
        }
        doc.OutOfElem();
        text = doc.GetDocument();
    } catch (...) {
        Log("INFO: ##Error GET_WINSCARD_PROCESS_LIST");
    }
    return kDone;
}
