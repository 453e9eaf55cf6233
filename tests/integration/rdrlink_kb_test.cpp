// The keyboard reader shared between processes: a simulated keyboard reader in a fresh root's
// system host, CT-API programs of their own processes that load the reader library by name. The
// reader goes from one process to the next and from the PC/SC service to an application under the
// keyboard reader's own names; a process killed while it holds it frees it; card-monitor events
// that another user made first are not used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/lines/ct_api_bcs_kb.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "tests/integration/rdrlink_test_support.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"

namespace {

using registry_values::Root;
using rdrlink_test::ReadFile;
using rdrlink_test::TestEvent;
using rdrlink_test::WaitForFile;
using testing_support::ChildProcess;

// Drives the keyboard reader from several processes and checks who may have it at a given moment.
// The fixture marks the line as installed and starts the simulator; a test then plugs a reader
// with a card and starts helper programs. Processes are kept in step through files sharing a path
// prefix: the test waits for ".open" before it acts on a held reader, and writes ".go" or
// ".release" to let a helper go on. Results are read from the helpers' text output and logs, from
// named events and, in the last test, from a reader object in the test's own process.
constexpr WORD kPortKb = 50;
// Given to the worker as its user id and expected again as literal text in the reader's log, so
// both must change together.
constexpr std::uint32_t kOtherUid = 65534;

// Whether the named event exists and is set.
bool EventSet(const char* name) {
    // Opens without creating, so a missing event and an unset one both give false. The zero
    // time-out makes this a poll of the present state.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (event == nullptr) return false;
    const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
}

class RdrlinkKbTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CCtApiBcsKb::kLineKey, "Installed", 1));
        ASSERT_TRUE(sim_.EnsureRunning()) << sim_.LastError();
    }
    void TearDown() override {
        // Zero means no reader was plugged, as when SetUp fails before a test body runs.
        if (reader_ != 0) sim_.Unplug(reader_);
    }
    // Returns void because ASSERT_ macros need it; the id goes into reader_ before the card is
    // inserted, so TearDown unplugs the reader even if the insertion fails.
    void Plug() {
        auto reader = sim_.Plug("kb");
        ASSERT_TRUE(reader) << sim_.LastError();
        reader_ = *reader;
        ASSERT_TRUE(sim_.InsertCard(reader_, "processor"));
    }
    std::string Helper(const std::string& name, std::vector<std::string> arguments) {
        return rdrlink_test::RunSessionHelper(root(), name, std::move(arguments));
    }
    // Makes one attempt from a separate process as ctn 2. Callers look for result -22 while
    // another process holds the reader and 0 once it is free.
    std::string Try(const std::string& name) { return Helper(name, {"try", std::to_string(kPortKb)}); }

    sim::control::SimControl sim_{root()};
    std::uint32_t reader_ = 0;
};

TEST_F(RdrlinkKbTest, TheReaderGoesFromOneProcessToTheNextUnderItsOwnNames) {
    Plug();
    const auto hold = root() / "hold";
    const auto log = root() / "session.log";
    ChildProcess session("rdrlink_session_helper", {"session", std::to_string(kPortKb), std::to_string(reader_),
                                                    hold.string(), log.string()});
    // Without this wait the attempt below could reach the reader before the session does.
    ASSERT_TRUE(WaitForFile(hold.string() + ".open")) << ReadFile(log);
    EXPECT_NE(Try("busy").find("ctn 2, port 50 -> result -22"), std::string::npos);
    // The keyboard reader's own hand-over objects tell it is held; the USB readers' stay free.
    EXPECT_FALSE(EventSet("XX_CTAPI_CTAPI_INIT_OK_KB"));
    EXPECT_TRUE(EventSet("XX_CTAPI_CTAPI_INIT_OK_USB01"));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // wait for the session begins.
    std::ofstream(hold.string() + ".release") << "go\n";
    EXPECT_EQ(session.Wait(120000), 0u) << ReadFile(log);
    const std::string text = ReadFile(log);
    // Checks presence, not order. Lines ending in "-> " leave the answer open. In PERFORM
    // VERIFICATION the length 11 hex is 17 bytes: 52 0F, then 15 bytes made of 41 06, the
    // five-byte command header 00 20 00 81 08 and eight FF.
    for (const char* line : {
             "reader_init            ctn 1, port 50 -> result 0",
             "RESET CT               20 11 00 00 00 -> 90 00",
             "READ BINARY 16         00 B0 00 00 10 -> ",
             "PERFORM VERIFICATION   20 18 01 00 11 52 0F 41 06 00 20 00 81 08 FF FF FF FF FF FF FF FF -> 90 00",
             "reader_close           ctn 1 -> result 0",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(Try("after").find("ctn 2, port 50 -> result 0"), std::string::npos);
}

TEST_F(RdrlinkKbTest, TheServiceGivesTheReaderUpWhenAnApplicationAsks) {
    Plug();
    const std::string hold = (root() / "service").string();
    ChildProcess service("rdrlink_session_helper",
                         {"service", std::to_string(kPortKb), "5301", hold, hold + ".log"});
    ASSERT_TRUE(WaitForFile(hold + ".open")) << ReadFile(hold + ".log");
    EXPECT_TRUE(EventSet("XX_CTAPI_PCSC_IS_ACTIVE_KB"));
    {
        // The lowest priority never asks the service.
        CCtapiDll dll;
        ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
        EXPECT_EQ(dll.Init(kCtnLowestPriority, kPortKb), ERR_CT_NOT_RELEASED);
        // The log is read only if it exists; a log not yet written also means that no request was
        // recorded.
        EXPECT_FALSE(std::filesystem::exists(hold + ".log") &&
                     ReadFile(hold + ".log").find("asked by an application") != std::string::npos);
    }
    EXPECT_NE(Try("application").find("ctn 2, port 50 -> result 0"), std::string::npos);
    // No ".release" file is written here: the application's request is what brings the service to
    // its end.
    EXPECT_EQ(service.Wait(60000), 0u) << ReadFile(hold + ".log");
    const std::string text = ReadFile(hold + ".log");
    EXPECT_NE(text.find("reader_init            ctn 5301, port 50 -> result 0"), std::string::npos) << text;
    EXPECT_NE(text.find("release                asked by an application"), std::string::npos) << text;
}

TEST_F(RdrlinkKbTest, AHolderKilledFreesTheReader) {
    Plug();
    const std::string hold = (root() / "hold").string();
    ChildProcess holder("rdrlink_session_helper", {"hold", std::to_string(kPortKb), hold, hold + ".log"});
    std::ofstream(hold + ".go") << "go\n";
    ASSERT_TRUE(WaitForFile(hold + ".open")) << ReadFile(hold + ".log");
    // This holder never gets a ".release" file, so it cannot have closed the reader in the
    // ordinary way.
    holder.Kill();
    // A prefix of its own, since the killed holder's ".open" file is still there. Both go-ahead
    // files are written beforehand because Helper hands back the text of the whole run.
    const std::string next = (root() / "next").string();
    std::ofstream(next + ".go") << "go\n";
    std::ofstream(next + ".release") << "go\n";
    const std::string text = Helper("next", {"hold", std::to_string(kPortKb), next});
    EXPECT_NE(text.find("reader_init            ctn 1, port 50 -> result 0"), std::string::npos) << text;
    EXPECT_NE(text.find("GET STATUS (ICC)       20 13 01 80 00 -> "), std::string::npos) << text;
}

// Counts card status reports while keeping the base class's handling; the count rises after the
// base call has returned.
class RecordingKbReader : public CCtApiBcsKb {
public:
    void CardStatusChanged(int inserted) override {
        CCtApiBcsKb::CardStatusChanged(inserted);
        ++told_;
    }
    // Atomic, so that reports from another thread can be counted while the test reads the value.
    std::atomic<int> told_{0};
};

TEST_F(RdrlinkKbTest, CardMonitorEventsMadeFirstByAnotherUserAreNotUsed) {
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    TestEvent ready("T_READY"), release("T_RELEASE");
    ChildProcess stranger("rdrlink_handover_worker",
                          {"--as-uid", std::to_string(kOtherUid), "make-kb-events", ready.Name(), release.Name()});
    // The stranger's events must exist before CtInit runs, or the reader would not meet them.
    ASSERT_TRUE(ready.WaitSet()) << "the other user made the events";
    Plug();
    RecordingKbReader reader;
    rdrlink_test::RecordingChannel channel;
    reader.SetDebugOutput(&channel);
    // Foreign events cost only the card tracking: opening the reader still succeeds.
    ASSERT_EQ(reader.CtInit(1, kPortKb), CT_OK) << channel.Log();
    const std::string log = channel.Log();
    // The German texts say that an event belongs to another user, that card tracking is not active
    // and, in the check that must find nothing, that the monitor thread is starting.
    EXPECT_NE(log.find("Ereignis eines anderen Benutzers (uid 65534)"), std::string::npos) << log;
    EXPECT_NE(log.find("CardTracking NICHT aktiv"), std::string::npos) << log;
    EXPECT_EQ(log.find("KBCARDMON: Starte Thread"), std::string::npos) << "no monitor listens to them";
    // The card's state was read once all the same.
    EXPECT_EQ(reader.told_.load(), 1);
    // The stranger's fake card change reaches nobody; the reader itself works.
    release.Set();
    // Waiting for the stranger to exit puts its fake change before the second count, which must
    // still be 1.
    EXPECT_EQ(stranger.Wait(), 0u);
    EXPECT_EQ(rdrlink_test::Data(reader, 1, 1, rdrlink_test::Hex("20 11 00 00 00")).answer, "90 00 ");
    EXPECT_EQ(reader.told_.load(), 1);
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

}  // namespace
