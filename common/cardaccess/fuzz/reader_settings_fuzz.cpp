// Fuzz target for the reader configuration as the registry holds it: the input is a set of values below the
// suite's product key (see testing/fuzz/fuzz_registry.h): lines, readers, their ID, version and hardware
// bytes in hex text, module lists, ports, display levels, virtual serial ports and test logs. Whatever
// another program or an old installation left there, every reader reads without fault, ports name readers
// in range, levels come back corrected, and a module list holds at most its ten modules.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_module_list.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "testing/fake_clock.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/fuzz/fuzz_registry.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    static testing_support::FakeClock clock;
    // No PC/SC service: the support parameters read the registry alone.
    static const std::string previous = CPcScReaderMgr::SetLibraryName("nosuchctapi.dll");
    (void)previous;
    fuzz_input::WriteRegistryValues(HKEY_LOCAL_MACHINE, CReaderPortMgr::kProductKey,
                                    fuzz_input::Split(data, size, 32));

    CReaderPortMgr ports;
    ports.LoadPorts();
    // A port's display name reads every port again (another process may have changed them), so it is asked
    // for once per kind of port; the names of the readers the ports hold are read from the ports loaded.
    std::set<ReaderId> held;
    for (int port = 0; port <= kLastUserPort + 1; ++port) {
        const ReaderId id = ports.GetSlot(port);
        FUZZ_CHECK(id >= eReaderTypeKb && id <= eReaderTypeNone);
        if (held.insert(id).second) CReaderPortMgr::GetDisplayName(id, eModelAbsent);
    }
    for (CtPortNumber port : {kFirstUserPort, CtPortNumber{0}, CtPortNumber{52}}) ports.GetDisplayNameOfPort(port);
    FUZZ_CHECK(CReaderPortMgr::CountReaders() <= eReaderTypeSer + 1);
    CReaderPortMgr::CountBiometricReaders();
    CReaderPortMgr::GetFirstVintaReaderPort();
    for (ReaderId id : {eReaderTypeKb, eReaderTypeLpt, eReaderTypeUsbFirst, eReaderTypeUsbFirst + 1,
                        eReaderTypeBoxFirst, eReaderTypeSer}) {
        CMemBlock bytes;
        CReaderPortMgr::ReadHw(id, bytes);
        CReaderPortMgr::GetReaderIdString(id);
        CReaderPortMgr::GetModelClass(id);
        CReaderPortMgr::GetDisplayName(id);
        CSuVersion driver;
        CSuVersion firmware;
        CReaderPortMgr::GetVersions(id, driver, firmware);
        CReaderPortMgr::GetPcscName(id);
        CReaderPortMgr::GetPcscVendor(id);

        CReaderModuleList modules;
        modules.LoadFromRegistry(id);
        FUZZ_CHECK(modules.GetCount() <= CReaderModuleList::kMaxModules);
        for (int i = 0; i < modules.GetCount(); ++i) {
            const CReaderModuleEntry* entry = modules.GetAt(i);
            FUZZ_CHECK(entry != nullptr);
            entry->GetVersionText();
            FUZZ_CHECK(modules.FindByName(entry->m_strName) != nullptr);
            FUZZ_CHECK(modules.FindByNumber(entry->m_nNumber) != nullptr);
        }
        FUZZ_CHECK(modules.GetAt(modules.GetCount()) == nullptr);
    }
    for (const char* hardware : {"TRXK", ""}) {
        const int backlight = CReaderPortMgr::GetDisplayBacklight(hardware);
        FUZZ_CHECK(backlight >= 0 && backlight <= 5);
        const int contrast = CReaderPortMgr::GetDisplayContrast(hardware);
        FUZZ_CHECK(contrast >= 0 && contrast <= 6);
        CReaderPortMgr::GetDisplayTimeout(hardware);
    }
    CReaderPortMgr::GetVSerPortReaderId(1);
    CReaderPortMgr::GetLastSerPort(TRUE);
    CReaderPortMgr::GetUsePcSc();

    std::string text;
    CReaderPortMgr::AppendInstalledParams(text);
    CReaderPortMgr::AppendPortParams(text);
    CReaderPortMgr::AppendAllReaderParams(text);
    CReaderPortMgr::AppendTestLogs(text);
    return 0;
}
