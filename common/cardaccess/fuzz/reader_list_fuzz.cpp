// Fuzz target for the smart-card library's reader and group lists: the input is the reader list, then (after
// a
// "%%" line) the group list, each handed out byte for byte with its length, terminated or not. The names
// taken never reach past the length, every block the library gave is given back, and the PC/SC names of the
// suite's readers are found only among the listed names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "testing/fake_winscard.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    static testing_support::FakeWinScard fake;
    static const std::string previous = CPcScSubSystem::SetLibraryName("fakewinscard.dll");
    (void)previous;
    const auto parts = fuzz_input::Split(data, size, 2);
    const std::string& readerBytes = parts[0];
    fake.Reset();
    fake.SetRawLists(readerBytes, fuzz_input::Part(parts, 1));

    std::vector<std::string> readers;
    std::vector<std::string> groups;
    {
        CPcScSubSystem scard;
        FUZZ_CHECK(scard.LoadWinScard());
        if (scard.ListReaders(readers)) {
            size_t taken = 0;
            for (const auto& name : readers) {
                FUZZ_CHECK(!name.empty() && name.find('\0') == std::string::npos);
                taken += name.size() + 1;
            }
            FUZZ_CHECK(taken <= readerBytes.size() + 1);
        }
        scard.ListReaderGroups(groups);
        FUZZ_CHECK(fake.OutstandingMemory() == 0);
    }
    for (ReaderId id = eReaderTypeUsbFirst; id < eReaderTypeUsbFirst + 4; ++id) {
        const std::string name = CReaderPortMgr::GetPcScReaderName(id);
        if (name.empty()) continue;
        bool listed = false;
        for (const auto& reader : readers) listed = listed || reader == name;
        FUZZ_CHECK(listed);
        FUZZ_CHECK(CReaderPortMgr::FindReaderByPcScName(name) != eReaderTypeNone);
    }
    for (const auto& reader : readers) CReaderPortMgr::FindReaderByPcScName(reader);
    return 0;
}
