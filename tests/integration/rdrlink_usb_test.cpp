// The reader library end to end: a simulated USB reader plugged into a fresh root's system host,
// the USB reader driver serving it, and CT-API programs that load the reader library by name. One
// program runs a whole session while a second one is refused and then gets the reader; faults of
// the simulated reader end each exchange with the library's result and leave the reader usable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/current_ids.h"
#include "platform/base/library.h"
#include "platform/base/version_stamp.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"
#include "tests/integration/rdrlink_test_support.h"

namespace {

using rdrlink_test::ReadFile;
using rdrlink_test::WaitForFile;
using testing_support::ChildProcess;

constexpr WORD kPortUsb1 = 52;

class RdrlinkUsbTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.Start()) << sim_.Error();
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << sim_.Error();
        reader_ = *reader;
        ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
    }

    std::string Try(const std::string& name) {
        const auto log = root() / (name + ".log");
        ChildProcess child("rdrlink_session_helper", {"try", std::to_string(kPortUsb1), log.string()});
        EXPECT_EQ(child.Wait(60000), 0u);
        return ReadFile(log);
    }

    testing_support::SimUsbRoot sim_;
    std::uint32_t reader_ = 0;
};

TEST_F(RdrlinkUsbTest, ASessionInOneProcessWhileAnotherIsRefusedAndThenServed) {
    const auto hold = root() / "hold";
    const auto log = root() / "session.log";
    ChildProcess session("rdrlink_session_helper",
                         {"session", std::to_string(kPortUsb1), std::to_string(reader_), hold.string(), log.string()});
    ASSERT_TRUE(WaitForFile(hold.string() + ".open")) << ReadFile(log);
    EXPECT_NE(Try("busy").find("reader_init            ctn 2, port 52 -> result -22"), std::string::npos);
    std::ofstream(hold.string() + ".release") << "go\n";
    EXPECT_EQ(session.Wait(120000), 0u) << ReadFile(log);
    const std::string text = ReadFile(log);
    for (const char* line : {
             "reader_init            ctn 1, port 52 -> result 0",
             "RESET CT               20 11 00 00 00 -> 90 00",
             "REQUEST ICC (ATR)      20 12 01 01 00 -> 3B 9A 18 81 31 FE 45 80 31 80 73 C0 21 C0 52 4B 56",
             "GET STATUS (ICC)       20 13 01 80 00 -> 80 01 05 90 00",
             "GET STATUS (terminal)  20 13 00 46 00 -> 46 ",
             "READ BINARY 16         00 B0 00 00 10 -> ",
             "VERIFY (tries left)    00 20 00 81 -> 63 C3",
             "PERFORM VERIFICATION   20 18 01 00 11 52 0F 41 06 00 20 00 81 08 FF FF FF FF FF FF FF FF -> 90 00",
             "VERIFY (state)         00 20 00 81 -> 90 00",
             "reader_close           ctn 1 -> result 0",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("PIN data"), std::string::npos);
    EXPECT_NE(Try("after").find("ctn 2, port 52 -> result 0"), std::string::npos);
}

// One exchange through the loaded library: the result and the answer as hex text.
struct Exchange {
    signed char result = 0;
    std::string answer;
};

Exchange Data(CCtapiDll& dll, BYTE dad, std::vector<BYTE> command) {
    std::vector<BYTE> answer(512);
    BYTE d = dad, s = 2;
    WORD length = static_cast<WORD>(answer.size());
    Exchange out;
    out.result = dll.GetDataEntry()(1, &d, &s, static_cast<WORD>(command.size()), command.data(), &length, answer.data());
    char two[4];
    for (WORD i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X ", answer[i]);
        out.answer += two;
    }
    return out;
}

const std::vector<BYTE> kIccStatus = {0x20, 0x13, 0x01, 0x80, 0x00};

TEST_F(RdrlinkUsbTest, FaultsOfTheReaderEndWithTheLibrarysResultAndTheNextCommandWorks) {
    CCtapiDll dll;
    ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
    ASSERT_EQ(dll.Init(1, kPortUsb1), 0);
    ASSERT_EQ(Data(dll, 1, {0x20, 0x12, 0x01, 0x01, 0x00}).result, 0);
    struct Case {
        const char* fault;
        signed char result;
    } cases[] = {
        {"drop 1", -10},         // the answer never comes: the silence bound ends the wait
        {"corrupt 1", 0},        // a damaged answer byte with a fitting check byte is taken as it is
        {"bad-check 1", 0},      // check bytes are not verified on USB
        {"damage-host 2", 0},    // the reader asks twice for the command again
        {"damage-host 4", -10},  // the fourth request is not served: clock lowered, resynchronised
        {"wtx 3", 0},            // waiting-time extensions granted
        {"resync", 0},           // the reader restarts the protocol: answered, both sides start again
        {"silence 0", -10},      // the reader says nothing at all
        {"lose-host 1", -10},    // the command never arrives
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(sim_.Control().ScriptFault(reader_, c.fault)) << sim_.Control().LastError();
        if (std::string(c.fault) == "resync") {
            // Let the reader's request and the host's answer pass before the command.
            for (int i = 0; i < 10000; ++i) {
                bool seen = false;
                for (const auto& line : sim_.Control().Log(reader_, 20)) seen |= line.find("resynchronised on the reader's request") != std::string::npos;
                if (seen) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_EQ(Data(dll, 1, kIccStatus).result, c.result);
        sim_.Control().ScriptFault(reader_, "clear");
        sim_.Control().ScriptFault(reader_, "speak");
        const Exchange next = Data(dll, 1, kIccStatus);
        EXPECT_EQ(next.result, 0);
        EXPECT_EQ(next.answer, "80 01 05 90 00 ");
    }
    EXPECT_EQ(dll.Close(), 0);
}

// A process that ends inside reader_init leaves the reader's locks abandoned. The holder's next
// command, whether it waits for the lock as the other process ends or comes after that, is sent and
// answered: never an empty success for a command that did not run.
TEST_F(RdrlinkUsbTest, ACommandOfTheHolderRunsWhenAnotherProcessEndsInsideReaderInit) {
    CCtapiDll dll;
    ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
    ASSERT_EQ(dll.Init(1, kPortUsb1), 0);
    ASSERT_EQ(Data(dll, 1, {0x20, 0x12, 0x01, 0x01, 0x00}).result, 0);
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "waiting for the lock" : "after the end");
        const std::string hold = (root() / (waiting ? "dying-waited" : "dying-later")).string();
        ChildProcess dying("rdrlink_session_helper", {"die-in-init", std::to_string(kPortUsb1), hold});
        ASSERT_TRUE(WaitForFile(hold + ".locked"));
        std::future<Exchange> command;
        if (waiting) {
            command = std::async(std::launch::async, [&] { return Data(dll, 1, kIccStatus); });
            EXPECT_EQ(command.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
                << "the command waits for the lock";
        }
        dying.Kill();
        EXPECT_NE(dying.Wait(20000), 259u) << "ended";
        if (!waiting) command = std::async(std::launch::async, [&] { return Data(dll, 1, kIccStatus); });
        ASSERT_EQ(command.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Exchange done = command.get();
        EXPECT_EQ(done.result, 0);
        EXPECT_EQ(done.answer, "80 01 05 90 00 ");
    }
    const Exchange next = Data(dll, 1, kIccStatus);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.answer, "80 01 05 90 00 ");
    EXPECT_EQ(dll.Close(), 0);
}

// Card events reach the program's tracking event whoever takes the reader's messages at that moment:
// the interrupt thread while the reader is idle, or the program's own thread while its commands follow
// each other (it takes its answers itself then, and the interrupt thread looks again only once they
// stop). The card goes and comes in the middle of back-to-back commands and right after they stop.
TEST_F(RdrlinkUsbTest, CardEventsAreReportedDuringAndRightAfterBackToBackCommands) {
    CCtapiDll dll;
    ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
    ASSERT_EQ(dll.Init(1, kPortUsb1), 0);
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(changed, nullptr);
    const DWORD value = HandleToULong(changed);
    const Exchange tracking = Data(dll, 101, {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                                              static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
    ASSERT_EQ(tracking.result, 0);
    ASSERT_EQ(tracking.answer, "90 00 ");
    rdrlink_test::ExpectCardEventsAroundBackToBackCommands(
        changed, [&] { return Data(dll, 1, kIccStatus).result == 0; },
        [&] { return sim_.Control().RemoveCard(reader_); },
        [&] { return sim_.Control().InsertCard(reader_, "processor"); });
    EXPECT_EQ(Data(dll, 1, kIccStatus).answer, "80 01 03 90 00 ") << "the card back in, not powered yet";
    EXPECT_EQ(dll.Close(), 0);
    CloseHandle(changed);
}

TEST_F(RdrlinkUsbTest, UnplugInTheMiddleOfACommandEndsItAndTheReaderComesBack) {
    CCtapiDll dll;
    ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
    ASSERT_EQ(dll.Init(1, kPortUsb1), 0);
    ASSERT_TRUE(sim_.Control().ScriptFault(reader_, "unplug-during-command")) << sim_.Control().LastError();
    EXPECT_EQ(Data(dll, 1, kIccStatus).result, -10);
    EXPECT_EQ(Data(dll, 1, kIccStatus).result, -1) << "no device any more";
    EXPECT_EQ(dll.Close(), 0);
    ASSERT_TRUE(sim_.Left());
    auto again = sim_.Plug("vinta");
    ASSERT_TRUE(again) << sim_.Error();
    ASSERT_EQ(dll.Init(1, kPortUsb1), 0);
    EXPECT_EQ(Data(dll, 1, kIccStatus).answer, "80 01 00 90 00 ") << "the new reader has no card";
    EXPECT_EQ(dll.Close(), 0);
}

TEST_F(RdrlinkUsbTest, AProgramThatEndsWithTheReaderOpenStopsItsThreadAndFreesTheReader) {
    // The library goes with the process (libraries loaded by name stay until then): its reader
    // objects stop their threads and give the reader up without a reader_close.
    const auto log = root() / "exit-open.log";
    ChildProcess child("rdrlink_session_helper", {"exit-open", std::to_string(kPortUsb1), log.string()});
    EXPECT_EQ(child.Wait(60000), 0u) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("GET STATUS (ICC)"), std::string::npos) << ReadFile(log);
    const std::string after = Try("after-exit");
    EXPECT_NE(after.find("ctn 2, port 52 -> result 0"), std::string::npos) << after;
}

// Holders of one reader follow each other, each killed in the middle of its exchanges, while a
// second reader is unplugged and plugged again all the while: every new holder opens the reader and
// gets the terminal's answers, never an error for what happened to the others.
TEST_F(RdrlinkUsbTest, HoldersKilledWhileAnotherReaderComesAndGoesLeaveTheReaderWhole) {
    constexpr int kRounds = 30;
    auto other = sim_.Plug("vinta");
    ASSERT_TRUE(other) << sim_.Error();
    std::atomic<int> cycles{0};
    std::string churnError;
    std::jthread churn([&](std::stop_token stop) {
        std::uint32_t reader = *other;
        while (!stop.stop_requested()) {
            auto again = sim_.Unplug(reader) ? sim_.Plug("vinta") : std::nullopt;
            if (!again) {
                churnError = sim_.Error();
                return;
            }
            reader = *again;
            ++cycles;
        }
    });
    // The next holder is started before the one before it is killed, and begins the moment it is.
    // Each holder writes the reader library's own log to a folder of its own (the folder is read when
    // the library loads, and the next holder is started only once the one before it has the reader
    // open): a holder that fails shows it.
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey, "Protocol", 3));
    auto libraryLog = [&](int round) { return root() / "c" / ("hold" + std::to_string(round) + "-library"); };
    auto start = [&](int round) {
        const auto hold = root() / ("hold" + std::to_string(round));
        std::filesystem::create_directories(libraryLog(round));
        registry_values::WriteText(registry_values::Root::Machine, CReaderPortMgr::kProductKey, "ProtocolDir",
                                   "C:\\hold" + std::to_string(round) + "-library");
        return std::make_unique<ChildProcess>(
            "rdrlink_session_helper",
            std::vector<std::string>{"hold", std::to_string(kPortUsb1), hold.string(), hold.string() + ".log"});
    };
    auto holder = start(0);
    std::ofstream((root() / "hold0.go").string()) << "go\n";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string hold = (root() / ("hold" + std::to_string(round))).string();
        ASSERT_TRUE(WaitForFile(hold + ".open"))
            << ReadFile(hold + ".log") << "the reader library's log:\n" << ReadFile(libraryLog(round) / "CARDSVC USB01.log");
        auto next = start(round + 1);
        // A few exchanges more, then the end in the middle of one.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        holder->Kill();
        std::ofstream((root() / ("hold" + std::to_string(round + 1) + ".go")).string()) << "go\n";
        const std::string text = ReadFile(hold + ".log");
        EXPECT_NE(text.find("reader_init            ctn 1, port 52 -> result 0"), std::string::npos) << text;
        EXPECT_NE(text.find("RESET CT               20 11 00 00 00 -> 90 00"), std::string::npos) << text;
        EXPECT_NE(text.find("GET STATUS (ICC)       20 13 01 80 00 -> 80 01 "), std::string::npos) << text;
        EXPECT_EQ(text.find("-> result -"), std::string::npos) << "no exchange of the holder failed\n" << text;
        holder = std::move(next);
    }
    churn.request_stop();
    churn.join();
    EXPECT_EQ(churnError, "");
    EXPECT_GT(cycles.load(), 0);
}

// The version block names the files as the system installs and loads them: the reader library in
// the install folder, loaded by name by a program that lies elsewhere, and the driver library the
// system host's kernel loaded.
TEST_F(RdrlinkUsbTest, TheVersionBlockComesFromTheLoadedLibraryAndTheLoadedDriver) {
    const auto bin = ChildProcess::OwnFolder();
    const auto install = root() / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
    const auto apps = root() / "apps";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(apps);
    std::filesystem::copy_file(bin / "librdrlink32.so", install / "librdrlink32.so");
    std::filesystem::copy_file(bin / "rdrlink_session_helper", apps / "rdrlink_session_helper");
    auto stamp = [](const std::filesystem::path& file) {
        auto version = platform::ReadVersionStamp(file);
        EXPECT_TRUE(version) << file;
        char text[16] = "00 00 00 00 ";
        if (version) {
            const auto& v = version->fileVersion;
            std::snprintf(text, sizeof text, "%02X %02X %02X %02X ", v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF, v[3] & 0xFF);
        }
        return std::string(text);
    };
    const std::string expected = stamp(install / "librdrlink32.so") + stamp(bin / "librdrwire.so");
    ASSERT_NE(expected, "00 00 00 00 00 00 00 00 ");

    const auto log = root() / "version.log";
    ChildProcess child((apps / "rdrlink_session_helper").string(), {"version", std::to_string(kPortUsb1), log.string()});
    EXPECT_EQ(child.Wait(60000), 0u) << ReadFile(log);
    // The head from the two files, then the firmware's version 3.4.12 of the vinta reader.
    EXPECT_NE(ReadFile(log).find("20 13 00 47 00 -> " + expected + "03 04 0C 00\n"), std::string::npos)
        << ReadFile(log);
}

// The reader table is made when the library loads: in a remote session (WTS 1) it holds USB reader 1
// alone; otherwise every USB reader, and a reader opened beyond the USB line's count raises it.
TEST_F(RdrlinkUsbTest, TheReaderTableFollowsTheSessionAndAnOpenBeyondTheCountRaisesIt) {
    using registry_values::Root;
    const std::string product = CReaderPortMgr::kProductKey;
    const std::string parameters = "SYSTEM\\CurrentControlSet\\Services\\rdrwire\\Parameters";
    // The next reader on the bus (hub port 2) gets the driver's number 6: the raw channel of port 57.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, parameters, "Permanent", 1));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, parameters, "USBVID_4E2B&PID_01002", 5));
    ASSERT_TRUE(sim_.Plug("vinta")) << sim_.Error();
    ASSERT_TRUE(CReaderPortMgr::SetMaxCount(eReaderLineUsb, 2));

    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, product, "WTS", 1));
    for (const char* port : {"57", "52"}) {
        const auto log = root() / (std::string("remote-") + port + ".log");
        ChildProcess child("rdrlink_session_helper", {"try", port, log.string()});
        EXPECT_EQ(child.Wait(60000), 0u);
        const std::string result = std::string(port) == "57" ? "-> result -1" : "-> result 0";
        EXPECT_NE(ReadFile(log).find(result), std::string::npos) << ReadFile(log);
    }

    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, product, "WTS", 0));
    platform::Library library("rdrlink32.dll");
    auto init = library.Symbol<PFN_CT_INIT>("reader_init");
    auto close = library.Symbol<PFN_CT_CLOSE>("reader_close");
    ASSERT_TRUE(init && close);
    struct Case {
        WORD port;
        DWORD countAfter;
    };
    for (const Case& c : {Case{kPortUsb1, 2}, Case{57, 6}}) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(init(1, c.port), 0);
        EXPECT_EQ(CReaderPortMgr::GetMaxCount(eReaderLineUsb), c.countAfter);
        EXPECT_EQ(close(1), 0);
    }
}

TEST_F(RdrlinkUsbTest, ExportsAnswerWithoutTouchingAReader) {
    platform::Library library("rdrlink32.dll");
    ASSERT_TRUE(library.IsLoaded());
    auto version = library.Symbol<BYTE (*)()>("GetCtapiVersion");
    auto getPid = library.Symbol<PFN_GET_PID>("GetPid");
    auto data = library.Symbol<PFN_CT_DATA>("reader_data");
    auto init = library.Symbol<PFN_CT_INIT>("reader_init");
    auto close = library.Symbol<PFN_CT_CLOSE>("reader_close");
    ASSERT_TRUE(version && getPid && data && init && close);
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(static_cast<DWORD>(getPid(2)), 0x0A000000u) << "nobody holds USB reader 1";
    EXPECT_EQ(getPid(0), -1) << "no keyboard reader object";
    BYTE command[5] = {0x20, 0x13, 0x01, 0x80, 0x00}, answer[16], dad = 1, sad = 2;
    WORD length = sizeof answer;
    EXPECT_EQ(data(77, &dad, &sad, 5, command, &length, answer), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(close(77), -1);
    EXPECT_EQ(init(1, 50), -1) << "the keyboard reader's port";
    // Port 52 opened once counts the USB line up to its reader.
    EXPECT_EQ(init(1, kPortUsb1), 0);
    EXPECT_EQ(static_cast<DWORD>(getPid(2)), GetCurrentProcessId());
    EXPECT_GE(CReaderPortMgr::GetMaxCount(eReaderLineUsb), 1u);
    EXPECT_EQ(close(1), 0);
}

}  // namespace
