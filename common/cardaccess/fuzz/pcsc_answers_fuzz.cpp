// Fuzz target for the PC/SC service's answers to the control requests: the input holds, one part each (see
// testing/fuzz/fuzz_input.h), the reader list, the answer for one reader, the PnP id, the system
// configuration, the process list, a display level answer and a date text. The service is another process
// that may be old, broken or not ours: whatever it answers, the client reads it without fault, keeps at most
// the table's readers and never reports more processes than it asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x8000) return 0;
    static testing_support::ScopedRoot root;
    static testing_support::FakeClock clock;  // the manager's message rounds take no time
    static testing_support::FakeCtapi fake;
    static const std::string previous = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
    (void)previous;
    const auto parts = fuzz_input::Split(data, size, 7);
    auto part = [&parts](size_t i) { return fuzz_input::Part(parts, i); };
    fake.Reset();
    fake.Info("GET_CONNECTED_READERS", 0, part(0));
    fake.InfoFor("GET_CONNECTED_READERS", "READER_TYPE", 0, part(1));
    fake.Info("GET_PNP_ID", 0, part(2));
    fake.Info("GET_SYS_CONFIG", 0, part(3));
    fake.Info("GET_WINSCARD_PROCESS_LIST", 0, part(4));
    fake.Info("CT_GET_DISPLAY_BACKLIGHT", 0, part(5));
    fake.Info("CT_GET_DISPLAY_CONTRAST", 0, part(5));

    {
        CPcScReaderMgr manager;
        manager.Setup(data[0] & 1, FALSE, size > 1 ? data[1] : 2);
        FUZZ_CHECK(manager.GetCount() <= CPcScReaderMgr::kMaxReaders);
        for (DWORD i = 0; i < manager.GetCount(); ++i) {
            const CPcScReaderObj* reader = manager.GetAt(i);
            FUZZ_CHECK(reader != nullptr);
            FUZZ_CHECK(manager.FindReader(reader->m_nReaderId) != nullptr);
        }
        FUZZ_CHECK(manager.GetAt(manager.GetCount()) == nullptr);
        manager.StoreReaderInfo();
    }
    {
        // The status file of the first kept reader.
        CPcScReaderMgr manager;
        manager.Setup(FALSE, TRUE, -1);
    }
    CPcScReaderMgr::GetPnpId();
    CPcScSysConfig config;
    CPcScReaderMgr::GetSysConfig(config);
    std::vector<CPcScProcessEntry> entries;
    DWORD count = 3;
    CPcScReaderMgr::GetWinscardProcessList(entries, count);
    FUZZ_CHECK(count <= 3 && entries.size() <= 3);
    CPcScReaderMgr::GetDisplayBacklight(part(6));
    CPcScReaderMgr::GetDisplayContrast(part(6));

    const SYSTEMTIME date = CPcScReaderMgr::ParseDate(part(6));
    FUZZ_CHECK(date.wMonth >= 1 && date.wMonth <= 12 && date.wDay >= 1 && date.wDay <= 31 &&
               date.wDayOfWeek <= 6);
    return 0;
}
