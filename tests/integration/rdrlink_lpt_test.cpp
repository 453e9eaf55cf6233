// The parallel-port reader end to end: the reader object against the driver "kvlpt" in a fresh
// root's system host and a simulated parallel-port reader on LPT1. Faults of the line and the
// reader end each exchange with the reader's result and leave the next command working; the clock
// rate follows the transfer error rate; the power states refuse CT_INIT; the port going away in the
// middle of a command; the older systems' block codes; and CT-API programs of their own processes
// sharing the reader, one of them killed while it holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "rdrlink32/lines/ct_api_bcs_lpt.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "tests/integration/rdrlink_test_support.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"
#include "testing/temp_root.h"

namespace {

using registry_values::Root;
using rdrlink_test::Data;
using rdrlink_test::Hex;
using rdrlink_test::ReadFile;
using rdrlink_test::WaitForFile;
using testing_support::ChildProcess;

constexpr WORD kPortLpt = 51;
const rdrlink_test::Bytes kIccStatus = Hex("20 13 01 80 00");

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The parallel-port reader with its log kept and the pauses between CT_INIT attempts counted
// rather than slept.
class LptReader : public CCtApiBcsLpt {
public:
    LptReader() { SetDebugOutput(&channel_); }
    ~LptReader() override { SetDebugOutput(nullptr); }
    std::string Log() { return channel_.Log(); }
    int InitPauses() const { return initPauses_; }

protected:
    void PauseMs(DWORD ms) override {
        if (ms == InitRetryDelay()) {
            ++initPauses_;
            return;
        }
        CCtApiBcsLpt::PauseMs(ms);
    }

private:
    rdrlink_test::RecordingChannel channel_;
    std::atomic<int> initPauses_{0};
};

class RdrlinkLptTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::RegisterDriverService("kvlpt", "kvlpt");
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineLpt), "Installed", 1));
        ASSERT_TRUE(sim_.EnsureRunning()) << sim_.LastError();
        ASSERT_EQ(platform::client::LoadKernelDriver("kvlpt"), ERROR_SUCCESS);
        Plug();
    }
    void TearDown() override {
        if (plugged_) sim_.Unplug(reader_);
        platform::client::UnloadKernelDriver("kvlpt");
        const std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    void Plug() {
        auto reader = sim_.Plug("lpt-vinta");
        ASSERT_TRUE(reader) << sim_.LastError();
        reader_ = *reader;
        plugged_ = true;
        ASSERT_TRUE(sim_.InsertCard(reader_, "processor"));
    }
    int ClockLevel() {
        const auto list = sim_.List();
        for (const std::string& line : list) {
            const auto at = line.find("clock ");
            if (at != std::string::npos) return std::stoi(line.substr(at + 6));
        }
        return -1;
    }
    std::string SimLog(std::size_t lines = 200) {
        std::string text;
        for (const std::string& line : sim_.Log(reader_, lines)) text += line + "\n";
        return text;
    }
    // A CT-API program of its own process (the reader library loaded by name).
    std::string Helper(const std::string& name, std::vector<std::string> arguments) {
        return rdrlink_test::RunSessionHelper(root(), name, std::move(arguments));
    }
    std::string Try(const std::string& name) {
        const std::string text = Helper(name, {"try", std::to_string(kPortLpt)});
        std::printf("%s:\n%s", name.c_str(), text.c_str());
        return text;
    }

    sim::control::SimControl sim_{root()};
    std::uint32_t reader_ = 0;
    bool plugged_ = false;
};

TEST_F(RdrlinkLptTest, FaultsEndWithTheReadersResultAndTheNextCommandWorks) {
    // The caller's wait and the read thread's waits are bounded by ReaderTimeout: short here.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "ReaderTimeout", 400));
    LptReader reader;
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    EXPECT_TRUE(reader.UsesRawChannel());
    ASSERT_EQ(Data(reader, 1, 1, Hex("20 12 01 01 00")).result, CT_OK);
    struct Case {
        const char* fault;
        signed char result;
        const char* hostWrites;  // what the reader must have got from the library meanwhile
    } cases[] = {
        // One damaged block: asked for again (R-block with the N(S) expected), never passed on.
        {"bad-check 1", CT_OK, "host> 12 81 00|host> 12 91 00"},
        // Four in a row: the clock is lowered and the protocol resynchronised; the answer is lost.
        {"bad-check 4", ERR_TRANS, "host> E2 C0 00"},
        // The reader says nothing: the caller is released after ReaderTimeout.
        {"silence 0", ERR_TRANS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const int clockBefore = ClockLevel();
        ASSERT_TRUE(sim_.ScriptFault(reader_, c.fault)) << sim_.LastError();
        const auto started = std::chrono::steady_clock::now();
        const rdrlink_test::DataResult result = Data(reader, 1, 1, kIccStatus);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.result, c.result) << reader.Log();
        if (c.result == CT_OK) {
            EXPECT_EQ(result.answer, "80 01 05 90 00 ") << "the damaged block is not the answer";
        }
        EXPECT_LT(took, std::chrono::seconds(4)) << "ReaderTimeout, not the default 5 s";
        const std::string log = SimLog();
        if (std::string(c.hostWrites).size() > 0) {
            bool seen = false;
            std::stringstream alternatives(c.hostWrites);
            for (std::string one; std::getline(alternatives, one, '|');) seen |= log.find(one) != std::string::npos;
            EXPECT_TRUE(seen) << log;
        }
        if (std::string(c.fault) == "bad-check 4") {
            // Lowered for the fourth, and for each before it while the failure rate was 1 % or more.
            EXPECT_LT(ClockLevel(), clockBefore) << reader.Log();
        }
        sim_.ScriptFault(reader_, "clear");
        sim_.ScriptFault(reader_, "speak");
        const rdrlink_test::DataResult next = Data(reader, 1, 1, kIccStatus);
        EXPECT_EQ(next.result, CT_OK) << reader.Log();
        EXPECT_EQ(next.answer, "80 01 05 90 00 ");
    }
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

// The driver ends an idle read after its read time (300 ms here); the caller would wait 30 s. A read
// that ends empty while the reader was silent since the request releases the caller; one that was
// already waiting when the request went out says nothing about the answer, however late it comes.
TEST_F(RdrlinkLptTest, AnEmptyReadReleasesTheCallerOnlyWhenTheReaderWasSilent) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kvlpt\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD readTime = 300;
    RegSetValueExA(key, "ReadTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&readTime), sizeof readTime);
    RegCloseKey(key);
    // The caller's own bound far beyond the read time.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "ReaderTimeout", 30000));
    LptReader reader;
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    ASSERT_TRUE(sim_.ScriptFault(reader_, "answer-delay 200")) << sim_.LastError();
    for (int i = 0; i < 15; ++i) {
        // Requests at different points of the idle read's time.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 20 % 300));
        const rdrlink_test::DataResult result = Data(reader, 1, 1, kIccStatus);
        ASSERT_EQ(result.result, CT_OK) << i << "\n" << reader.Log();
        EXPECT_EQ(result.answer, "80 01 03 90 00 ");
    }
    sim_.ScriptFault(reader_, "clear");
    ASSERT_TRUE(sim_.ScriptFault(reader_, "silence 0"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).result, ERR_TRANS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the read time, not 30 s";
    EXPECT_NE(reader.Log().find("TIMEOUT - Resync and Continue!"), std::string::npos);
    sim_.ScriptFault(reader_, "speak");
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).answer, "80 01 03 90 00 ");
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

// Card events (S-blocks among the reader's answers) reach the program's tracking event whoever reads
// the port at that moment: the read thread while the reader is idle, or the program's own thread
// while its commands follow each other (it reads its answers itself then, and the read thread looks
// again only once they stop). The card goes and comes in the middle of back-to-back commands and
// right after they stop; every command is answered.
TEST_F(RdrlinkLptTest, CardEventsAreReportedDuringAndRightAfterBackToBackCommands) {
    LptReader reader;
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(changed, nullptr);
    ASSERT_TRUE(reader.SetupCardTracking(changed, nullptr));
    rdrlink_test::ExpectCardEventsAroundBackToBackCommands(
        changed, [&] { return Data(reader, 1, 1, kIccStatus).result == CT_OK; },
        [&] { return sim_.RemoveCard(reader_); }, [&] { return sim_.InsertCard(reader_, "processor"); });
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).answer, "80 01 03 90 00 ") << "the card back in, not powered yet";
    EXPECT_EQ(reader.CtClose(), CT_OK);
    CloseHandle(changed);
}

TEST_F(RdrlinkLptTest, TheClockRateSettlesBelowTheCorruptingLevelAndRisesAfterTwoHundredGoodBlocks) {
    LptReader reader;
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    ASSERT_EQ(ClockLevel(), 7);
    // Every second block the reader sends above level 4 is damaged.
    ASSERT_TRUE(sim_.ScriptFault(reader_, "clock-errors 4 2")) << sim_.LastError();
    int exchanges = 0;
    for (; exchanges < 100 && ClockLevel() > 4; ++exchanges) Data(reader, 1, 1, kIccStatus);
    ASSERT_EQ(ClockLevel(), 4) << reader.Log();
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).result, CT_OK) << "settled: the line is clean at this level";
    // Every change of the rate clears the samples: the rate is good again after 200 good blocks,
    // and the clock goes up once, into the damaged range, and is lowered again.
    const int before = Count(reader.Log(), "Erh\xF6he Takt");
    for (int i = 0; i < 195; ++i) ASSERT_EQ(Data(reader, 1, 1, kIccStatus).result, CT_OK) << i;
    EXPECT_EQ(Count(reader.Log(), "Erh\xF6he Takt"), before) << "not before 200 good blocks";
    for (int i = 0; i < 20; ++i) Data(reader, 1, 1, kIccStatus);
    EXPECT_GT(Count(reader.Log(), "Erh\xF6he Takt"), before) << reader.Log();
    EXPECT_TRUE(testing_support::Eventually([&] {
        Data(reader, 1, 1, kIccStatus);
        return ClockLevel() == 4;
    })) << "lowered again";
    sim_.ScriptFault(reader_, "clear");
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).answer, "80 01 03 90 00 ");
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

TEST_F(RdrlinkLptTest, PowerStatesRefuseCtInitAfterSixAttempts) {
    struct Case {
        const char* part;
        const char* attempt;  // each ReaderInit's result
        const char* why;
    } cases[] = {
        {"printer", "CT_INIT (-24) - Stop", "Drucker ausgeschaltet? (LPT)"},
        {"reader", "CT_INIT (-10) - Stop", "Kavira nicht angeschaltet?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        ASSERT_TRUE(sim_.SetPower(reader_, c.part, false)) << sim_.LastError();
        LptReader reader;
        EXPECT_EQ(reader.CtInit(1, kPortLpt), ERR_HTSI);
        const std::string log = reader.Log();
        EXPECT_EQ(Count(log, c.attempt), 6) << log;
        EXPECT_EQ(Count(log, c.why), 6) << log;
        EXPECT_EQ(reader.InitPauses(), 5) << "500 ms between the attempts";
        ASSERT_TRUE(sim_.SetPower(reader_, c.part, true));
        // Switched on again, the reader works (the reader waits for a resynchronisation first).
        EXPECT_TRUE(testing_support::Eventually([&] { return reader.CtInit(1, kPortLpt) == CT_OK; }));
        EXPECT_EQ(Data(reader, 1, 1, Hex("20 11 00 00 00")).answer, "90 00 ");
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }
}

TEST_F(RdrlinkLptTest, AnEmulatedWindows98UsesTheBlockCodes) {
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinPlatform", 1));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 4));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 10));
    LptReader reader;
    EXPECT_FALSE(reader.UsesRawChannel());
    EXPECT_EQ(reader.GetDriverName(), "kvlpt.vxd");
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    EXPECT_EQ(Data(reader, 1, 1, Hex("20 11 00 00 00")).answer, "90 00 ");
    const rdrlink_test::DataResult atr = Data(reader, 1, 1, Hex("20 12 01 01 00"));
    EXPECT_EQ(atr.answer.substr(atr.answer.size() - 6), "90 01 ");
    // A damaged block is asked for again the same way.
    ASSERT_TRUE(sim_.ScriptFault(reader_, "bad-check 1"));
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).answer, "80 01 05 90 00 ");
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

TEST_F(RdrlinkLptTest, ThePortGoneInTheMiddleOfACommandEndsItAndTheReaderComesBack) {
    // The caller's own bound long: the release must come from the port's end.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "ReaderTimeout", 30000));
    LptReader reader;
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    ASSERT_EQ(Data(reader, 1, 1, kIccStatus).result, CT_OK);
    ASSERT_TRUE(sim_.ScriptFault(reader_, "unplug-during-command")) << sim_.LastError();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).result, ERR_TRANS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "at once, not after a time-out";
    EXPECT_TRUE(reader.PortGone());
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).result, ERR_HTSI) << "until CT_CLOSE";
    EXPECT_EQ(reader.Log().find("RequestPcScRelease"), std::string::npos);
    EXPECT_EQ(reader.CtClose(), CT_OK);
    sim_.Unplug(reader_);
    plugged_ = false;
    Plug();
    ASSERT_EQ(reader.CtInit(1, kPortLpt), CT_OK) << reader.Log();
    EXPECT_EQ(Data(reader, 1, 1, kIccStatus).answer, "80 01 03 90 00 ") << "the new reader's card, not powered yet";
    EXPECT_EQ(reader.CtClose(), CT_OK);
    // Nothing is left held: another process gets the reader at once.
    EXPECT_NE(Try("after").find("ctn 2, port 51 -> result 0"), std::string::npos);
}

// The library given back while the parallel-port reader is open and its read thread waits on the
// driver: the thread is stopped and joined at the unload, and the reader is free for the next loading.
TEST_F(RdrlinkLptTest, UnloadingTheLibraryWhileTheReaderIsOpenStopsItsThread) {
    for (int round = 0; round < 3; ++round) {
        CCtapiDll dll;
        ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
        ASSERT_EQ(dll.Init(1, kPortLpt), CT_OK) << round;
        BYTE dad = 1, sad = 2;
        BYTE command[] = {0x20, 0x13, 0x01, 0x80, 0x00};
        BYTE answer[16];
        WORD length = sizeof answer;
        EXPECT_EQ(dll.GetDataEntry()(1, &dad, &sad, sizeof command, command, &length, answer), CT_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
        EXPECT_TRUE(dll.Unload());
    }
    EXPECT_NE(Try("after").find("ctn 2, port 51 -> result 0"), std::string::npos);
}

TEST_F(RdrlinkLptTest, ASessionInOneProcessWhileAnotherIsRefusedAndThenServed) {
    const auto hold = root() / "hold";
    const auto log = root() / "session.log";
    ChildProcess session("rdrlink_session_helper", {"session", std::to_string(kPortLpt), std::to_string(reader_),
                                                    hold.string(), log.string()});
    ASSERT_TRUE(WaitForFile(hold.string() + ".open")) << ReadFile(log);
    EXPECT_NE(Try("busy").find("reader_init            ctn 2, port 51 -> result -22"), std::string::npos);
    std::ofstream(hold.string() + ".release") << "go\n";
    EXPECT_EQ(session.Wait(120000), 0u) << ReadFile(log);
    const std::string text = ReadFile(log);
    for (const char* line : {
             "reader_init            ctn 1, port 51 -> result 0",
             "RESET CT               20 11 00 00 00 -> 90 00",
             "REQUEST ICC (ATR)      20 12 01 01 00 -> 3B ",
             "GET STATUS (ICC)       20 13 01 80 00 -> 80 01 05 90 00",
             "READ BINARY 16         00 B0 00 00 10 -> ",
             "PERFORM VERIFICATION   20 18 01 00 11 52 0F 41 06 00 20 00 81 08 FF FF FF FF FF FF FF FF -> 90 00",
             "VERIFY (state)         00 20 00 81 -> 90 00",
             "reader_close           ctn 1 -> result 0",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(Try("after").find("ctn 2, port 51 -> result 0"), std::string::npos);
}

TEST_F(RdrlinkLptTest, AHolderKilledFreesTheReader) {
    const std::string hold = (root() / "hold").string();
    ChildProcess holder("rdrlink_session_helper", {"hold", std::to_string(kPortLpt), hold, hold + ".log"});
    std::ofstream(hold + ".go") << "go\n";
    ASSERT_TRUE(WaitForFile(hold + ".open")) << ReadFile(hold + ".log");
    EXPECT_NE(ReadFile(hold + ".log").find("GET STATUS (ICC)       20 13 01 80 00 -> 80 01 "), std::string::npos);
    holder.Kill();
    // The next holder waits out the killed one's end (busy, or its lock left abandoned once).
    const std::string next = (root() / "next").string();
    std::ofstream(next + ".go") << "go\n";
    std::ofstream(next + ".release") << "go\n";
    const std::string text = Helper("next", {"hold", std::to_string(kPortLpt), next});
    EXPECT_NE(text.find("reader_init            ctn 1, port 51 -> result 0"), std::string::npos) << text;
    EXPECT_NE(text.find("GET STATUS (ICC)       20 13 01 80 00 -> 80 01 "), std::string::npos) << text;
}

}  // namespace
