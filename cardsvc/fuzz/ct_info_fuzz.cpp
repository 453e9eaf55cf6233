// Fuzz target for the control requests: the input is a request name and its text (separated by
// "\n%%\n"), as any local program may hand them to CtApiObj::Info. Whatever they hold, the
// executor answers one of its numbers, an unknown name leaves the text as it was, and every
// answer document it writes reads back as one root element.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/data/xml_file.h"
#include "testing/cardsvc/scripted_reader_thread.h"
#include "testing/fake_clock.h"
#include "testing/fake_reader_access.h"
#include "testing/fake_winscard.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

// One reader (ReaderId 2) that answers at once and closes when asked to.
struct Service {
    Service() {
        CPcScSubSystem::SetLibraryName("fakewinscard.dll");
        threads.StartThreads(&quiet);
        testing_support::ReaderThreadScript script;
        script.name = "Kavira USB1";
        script.readerId = 2;
        threads.AddReader(std::make_unique<testing_support::ScriptedReaderThread>(
            script, std::make_shared<testing_support::ThreadJournal>()));
        reader.record.m_nConnectionState = 2;
        reader.record.m_nModelClass = 6;
        if (CPcScReaderContext* context = threads.FindContextByReaderId(2)) context->m_pAccess = &reader;
    }
    testing_support::FakeClock clock;
    testing_support::FakeWinScard winscard;
    CDebugOutputDummy quiet;
    CPcScThreadMgr threads;
    testing_support::FakeReaderAccess reader;
    CCtInfoMgr info{&threads};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    // The root is removed at exit; the service with its threads is left running until then.
    static testing_support::ScopedRoot root;
    static Service* service = new Service();
    const auto parts = fuzz_input::Split(data, size, 2);
    const std::string name = fuzz_input::Part(parts, 0);
    const std::string request = fuzz_input::Part(parts, 1);
    std::string text = request;
    service->reader.open = true;
    const DWORD result = service->info.Dispatch(name, text);
    service->info.JoinShowAuthThreads();
    FUZZ_CHECK(result == 0 || result == 1 || result == 5 || result == 87 || result == 258 || result == 1064 ||
               result == 1814);
    bool known = false;
    for (int i = 0; i < CCtInfoMgr::kRequestCount; ++i) known = known || name == CCtInfoMgr::RequestName(i);
    if (!known) FUZZ_CHECK(text == request);
    if (text != request && text != "OK") {
        CXmlFile answer(text);
        answer.ResetPos();
        FUZZ_CHECK(answer.FindElem());
        FUZZ_CHECK(!answer.FindElem());
    }
    return 0;
}
