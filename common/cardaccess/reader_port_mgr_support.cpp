// The support parameters of CReaderPortMgr: what the device manager tells the maker's support page
// about the installation, as "&NAME=value" items built from the reader configuration and, for
// some readers, from the PC/SC service.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_module_list.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/cardaccess/test_log_registry.h"
#include "common/data/su_version.h"
#include "common/system/registry_values.h"

namespace {

using registry_values::Root;

// The last PC/SC check names at most this many readers; a damaged count cannot run the loop on.
constexpr int kMaxPcScTestReaders = 256;
// The layout with library, driver and firmware versions is sent only for blocks of exactly this
// length.
constexpr DWORD kVersionBytes = 12;
// The module offset below lies inside an identification of this length, so the exact length test
// in AppendReaderParams also covers the access.
constexpr DWORD kTpxIdBytes = 115;
constexpr DWORD kTpxActiveModuleOffset = 15;

__attribute__((format(printf, 2, 3))) void AppendF(std::string& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it runs on a copy and the original is kept
    // for the pass that writes.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        // One byte more than the text, because vsnprintf also writes a terminating zero; the
        // resize then drops it. A formatting error or an empty result appends nothing.
        std::string item(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(item.data(), item.size(), format, args);
        item.resize(static_cast<size_t>(length));
        text += item;
    }
    va_end(args);
}

std::string LineName(ReaderId id) { return CReaderPortMgr::GetLineName(CReaderPortMgr::GetReaderLine(id)); }

// The module name bytes of a TRX module record as text: up to the first zero.
std::string ModuleName(const kv_ModuleInfo& module) {
    // The field may be filled to its last byte without a zero, so the search for the end is
    // bounded by its size.
    const char* name = reinterpret_cast<const char*>(module.m_name);
    return std::string(name, strnlen(name, kv_ModuleInfo::kNameBytes));
}

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void AppendTrxParams(std::string& text, const char* line, ReaderId id) {
    // The reader and its module list are reached through this manager, so it has to live until the
    // last item is appended.
    CPcScReaderMgr manager;
    manager.Setup(TRUE, FALSE, 2);
    const CPcScReaderObj* reader = manager.FindReader(id);
    // When the service does not list the reader, its date and module items are simply left out;
    // the identification already appended stays.
    if (reader == nullptr) return;
    const CPcScReaderTrxInfo& trx = reader->m_trxInfo;
    AppendF(text, "&%s_DAT_0=%s %s", line, trx.m_strProductDate.c_str(), trx.m_strProductTime.c_str());
    AppendF(text, "&%s_DAT_1=%s %s", line, trx.m_strTestDate.c_str(), trx.m_strTestTime.c_str());
    AppendF(text, "&%s_DAT_2=%s %s", line, trx.m_strCommissionDate.c_str(), trx.m_strCommissionTime.c_str());
    // Counts positions in the list, not the service's module ids, so the item numbers start at 0
    // and have no gaps.
    int i = 0;
    for (const kv_ModuleInfo& module : reader->m_trxModules) {
        AppendF(text, "&%s_MOD_%d_ID=%s", line, i, ModuleName(module).c_str());
        AppendF(text, "&%s_MOD_%d_TIME=%s_%s", line, i,
                FieldText(module.m_date, sizeof module.m_date).c_str(),
                FieldText(module.m_time, sizeof module.m_time).c_str());
        AppendF(text, "&%s_MOD_%d_VER=%s", line, i,
                FormatModuleVersion(static_cast<BYTE>(module.m_nVersion & 0xFF), module.m_nRevision).c_str());
        AppendF(text, "&%s_MOD_%d_VAR=%d", line, i, static_cast<int>(module.m_nVariant));
        ++i;
    }
}

// Takes the modules from the registry, not from the service, and sends neither the date items nor
// the variant that TRX readers get.
void AppendVintaParams(std::string& text, const char* line, ReaderId id) {
    CReaderModuleList modules;
    modules.LoadFromRegistry(id);
    for (int i = 0; i < modules.GetCount(); ++i) {
        const CReaderModuleEntry* module = modules.GetAt(i);
        AppendF(text, "&%s_MOD_%d_ID=%s", line, i, module->m_strName.c_str());
        AppendF(text, "&%s_MOD_%d_TIME=%s_%s", line, i, module->m_strDate.c_str(), module->m_strTime.c_str());
        AppendF(text, "&%s_MOD_%d_VER=%s", line, i, module->GetVersionText().c_str());
    }
}

}  // namespace

void CReaderPortMgr::AppendInstalledParam(std::string& text, ReaderId id) {
    if (!ReaderExists(id)) return;
    WORD index = GetIndexInLine(id);
    // Index 0 (a line without numbered readers) and index 1 go without a number: the first USB
    // reader gives "&USB_INST=1", the second "&USB02_INST=1".
    if (index <= 1)
        AppendF(text, "&%s_INST=1", LineName(id).c_str());
    else
        AppendF(text, "&%s%02d_INST=1", LineName(id).c_str(), index);
}

void CReaderPortMgr::AppendInstalledParams(std::string& text) {
    // Relies on the ReaderIds being consecutive from keyboard to serial; ids above eReaderTypeSer
    // are not visited.
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer; ++id) AppendInstalledParam(text, id);
}

void CReaderPortMgr::AppendPortParams(std::string& text) {
    CReaderPortMgr ports;
    ports.LoadPorts();
    for (int port = kFirstUserPort; port <= kLastUserPort; ++port) {
        ReaderId id = ports.GetSlot(port);
        // Empty slots are skipped but the others keep their port number, so the items can have
        // gaps.
        if (id == eReaderTypeNone) continue;
        if (id == eReaderTypeKb || id == eReaderTypeLpt)
            AppendF(text, "&PORT_%d=%s", port, LineName(id).c_str());
        else
            AppendF(text, "&PORT_%d=%s %02d", port, LineName(id).c_str(), GetIndexInLine(id));
    }
}

void CReaderPortMgr::AppendReaderParams(std::string& text, ReaderId id, BOOL details) {
    // Has to come before the existence test and the reads below, since it may change the very
    // values they use.
    CPcScReaderMgr::RefreshReaderRegistry();
    if (!ReaderExists(id)) return;
    const std::string line = LineName(id);
    const std::string idText = GetReaderIdString(id);

    // "=" and ";" would end the item or the query early.
    std::string sent = idText;
    std::replace(sent.begin(), sent.end(), '=', '-');
    std::replace(sent.begin(), sent.end(), ';', ',');
    AppendF(text, "&%s_ID=%s", line.c_str(), sent.c_str());

    CMemBlock version;
    if (ReadVersion(id, version) && version.GetLength() == kVersionBytes) {
        std::string hex;
        version.ToHexString(hex, 4096, FALSE);
        AppendF(text, "&%s_VER=%s", line.c_str(), hex.c_str());
        AppendF(text, "&%s_VER_CTAPI=%d.%d.%d", line.c_str(), version[0], version[1], version[2]);
        AppendF(text, "&%s_VER_DRIVER=%d.%d.%d", line.c_str(), version[4], version[5], version[6]);
        AppendF(text, "&%s_VER_FIRM=%d.%d.%d", line.c_str(), version[8], version[9], version[10]);
    }

    // Returning here also avoids GetModelClassOfId, which can set the vinta flag as a side effect.
    if (!details) return;
    switch (GetModelClassOfId(idText)) {
        case eModelClass1: {
            CMemBlock idBytes;
            if (ReadIdBytes(id, idBytes) && idBytes.GetLength() == kTpxIdBytes)
                AppendF(text, "&%s_ACTIVE_MODULE=%d", line.c_str(), idBytes[kTpxActiveModuleOffset]);
            break;
        }
        case eModelTrxFamily:
            AppendTrxParams(text, line.c_str(), id);
            break;
        case eModelVinta:
            AppendVintaParams(text, line.c_str(), id);
            break;
        default:
            break;
    }
}

void CReaderPortMgr::AppendAllReaderParams(std::string& text) {
    // Item names carry the line but no index, so a second USB reader would repeat the names of the
    // first. Hence one reader for each of these lines.
    for (ReaderId id : {eReaderTypeKb, eReaderTypeLpt, eReaderTypeUsbFirst})
        AppendReaderParams(text, id, TRUE);
}

void CReaderPortMgr::AppendPcScTestParams(std::string& text) {
    const std::string key = std::string(kProductKey) + "\\Test";
    DWORD status = 0;
    // Status marks that a check result is stored; without it a leftover ReaderCount is ignored.
    if (!registry_values::ReadDword(Root::Machine, key, "Status", status)) return;
    DWORD count = registry_values::GetDword(Root::Machine, key, "ReaderCount", 0);
    AppendF(text, "&PCSC_STATUS=%08X", static_cast<unsigned>(status));
    // The count is sent as stored but read as signed: 0xFFFFFFFF goes out as -1, and the clamp
    // below then lists no readers.
    AppendF(text, "&PCSC_READER_COUNT=%d", static_cast<int>(count));
    int readers = std::clamp(static_cast<int>(count), 0, kMaxPcScTestReaders);
    for (int i = 0; i < readers; ++i) {
        // A missing name is sent as "-", so the numbering stays complete up to the count.
        std::string name = registry_values::GetText(Root::Machine, key, "Reader" + std::to_string(i), "-");
        AppendF(text, "&PCSC_READER_ID_%d=%s", i, name.c_str());
    }
}

void CReaderPortMgr::AppendTestLog(std::string& text, ReaderId id) {
    ReaderLine line = GetReaderLine(id);
    if (line == eReaderLineNone) return;
    CTestLogRegistry log;
    // The line name becomes the prefix of the items: value S0 of the USB log is sent as "USB_S0".
    log.SetLineName(GetLineName(line));
    log.Enumerate(GetTestLogKey(line).c_str(), 1);
    text += log.GetParams();
}

void CReaderPortMgr::AppendTestLogs(std::string& text) {
    // A log is shared by its whole line, so one reader stands for each; asking every USB reader
    // would send the same log again.
    for (ReaderId id : {eReaderTypeKb, eReaderTypeLpt, eReaderTypeUsbFirst})
        if (ReaderExists(id)) AppendTestLog(text, id);
}
