// Standard Linux PC/SC tools (pcsc-tools, opensc, pyscard) against a simulated vinta served by the
// PC/SC service, through kvpcscd's private pcscd and the bridge. Needs root or user namespaces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/processes/service_control.h"
#include "platform/scard/winscard.h"
#include "platform/client/host/syshost_admin.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/pcscbridge/kvpcscd_runs.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDeviceName = testing_support::ServedVinta::kDeviceName;
constexpr int kNoPrivatePcscd = 125;  // kvpcscd's code when neither root nor user namespaces serve

using Result = pcscbridge::testing::CommandResult;
using pcscbridge::testing::RunCommand;

std::string Hex(const BYTE* bytes, DWORD count) {
    std::string text;
    char two[4];
    for (DWORD i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += two;
    }
    return text;
}

class BridgeAcceptanceTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // kvpcscd says so at once when this machine can give it no namespaces.
        Result probe = Kvpcscd({"true"});
        if (probe.code == kNoPrivatePcscd && probe.output.find("no private pcscd here") != std::string::npos)
            GTEST_SKIP() << probe.output;
        ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
        reader_ = vinta_.Reader();
        // The reader is there with its card and answers, so that kvpcscd finds it at start.
        ASSERT_TRUE(vinta_.Connect()) << vinta_.Error();
        BYTE atr[36];
        DWORD atrLength = sizeof atr, state = 0, nameLength = 0, protocol = 0;
        ASSERT_EQ(SCardStatusA(vinta_.Card(), nullptr, &nameLength, &state, &protocol, atr, &atrLength),
                  SCARD_S_SUCCESS);
        atr_ = Hex(atr, atrLength);
        vinta_.Disconnect();
    }
    void TearDown() override { vinta_.Stop(); }
    Result Kvpcscd(const std::vector<std::string>& command, const std::string& input = {}) {
        std::vector<std::string> full = {Bin("kvpcscd"), "--root", root().string(), "--log", PcscdLog(), "--"};
        full.insert(full.end(), command.begin(), command.end());
        return RunCommand(full, input);
    }
    std::string PcscdLog() const { return (root() / "pcscd.log").string(); }
    std::string PcscdLogText() const {
        std::ifstream file(PcscdLog());
        return "\n--- pcscd:\n" + std::string(std::istreambuf_iterator<char>(file), {});
    }
    static std::string Bin(const char* name) { return (testing_support::ChildProcess::OwnFolder() / name).string(); }
    static std::string Script() { return std::string(KAVIRA_PYSCARD_CHECK); }

    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::uint32_t reader_ = 0;
    std::string atr_;
};

TEST_F(BridgeAcceptanceTest, PcscToolsListTheReaderPrintItsCardsAnswerAndRunAScript) {
    Result scan = Kvpcscd({"pcsc_scan", "-r"});
    EXPECT_EQ(scan.code, 0) << scan.output;
    EXPECT_NE(scan.output.find(std::string("0: ") + kDeviceName), std::string::npos) << scan.output;

    Result atr = Kvpcscd({"opensc-tool", "-a"});
    EXPECT_EQ(atr.code, 0) << atr.output;
    std::string printed = atr_;  // as opensc prints it: "3b:9a:..."
    for (char& c : printed) c = c == ' ' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(atr.output.find(printed), std::string::npos) << atr_ << "\n" << atr.output;

    Result script = Kvpcscd({"scriptor", "-r", std::string(kDeviceName) + " 00 00"},
                            "00 A4 00 0C 02 2F 02\n00 B0 00 00 0A\n");
    EXPECT_EQ(script.code, 0) << script.output;
    EXPECT_NE(script.output.find("< 90 00"), std::string::npos) << script.output;
    EXPECT_NE(script.output.find("< 5A 08 67 28 00 00 12 34 56 78 90 00"), std::string::npos) << script.output;
}

TEST_F(BridgeAcceptanceTest, APyscardProgramTransmitsAndSeesTheCardTakenOutAndPutBack) {
    Result exchange = Kvpcscd({"/usr/bin/python3", Script(), "exchange", kDeviceName});
    EXPECT_EQ(exchange.code, 0) << exchange.output;
    EXPECT_NE(exchange.output.find("SELECT -> 90 00"), std::string::npos) << exchange.output;
    EXPECT_NE(exchange.output.find("READ BINARY -> 5A 08 67 28 00 00 12 34 56 78 90 00"), std::string::npos)
        << exchange.output;

    Result removal =
        Kvpcscd({"/usr/bin/python3", Script(), "removal", kDeviceName, Bin("kvsim"), std::to_string(reader_)});
    EXPECT_EQ(removal.code, 0) << removal.output;
    EXPECT_NE(removal.output.find("removed: seen"), std::string::npos) << removal.output;
    EXPECT_NE(removal.output.find("inserted: seen"), std::string::npos) << removal.output;
}

TEST_F(BridgeAcceptanceTest, ACtApiProgramTakingTheReaderFailsPyscardsTransmitUntilItCloses) {
    const fs::path hold = root() / "hold";
    Result taken = Kvpcscd({"/usr/bin/python3", Script(), "taken", kDeviceName, Bin("rdrlink_session_helper"),
                            hold.string()});
    EXPECT_EQ(taken.code, 0) << taken.output << PcscdLogText();
    EXPECT_NE(taken.output.find("while taken: failed"), std::string::npos) << taken.output;
    EXPECT_NE(taken.output.find("after: 90 00"), std::string::npos) << taken.output;
}

// A direct connection's power and protocol requests while another program holds the card: the
// bridge gives them a direct connection of their own, and the holder's card works after them.
TEST_F(BridgeAcceptanceTest, APyscardDirectConnectionPowersAndSelectsTheProtocolWhileTheCardIsHeld) {
    Result direct = Kvpcscd({"/usr/bin/python3", Script(), "direct", kDeviceName});
    EXPECT_EQ(direct.code, 0) << direct.output << PcscdLogText();
    EXPECT_NE(direct.output.find("direct power: 0x00000000"), std::string::npos) << direct.output;
    EXPECT_NE(direct.output.find("direct protocol: 0x00000000 02 00 00 00"), std::string::npos) << direct.output;
    EXPECT_NE(direct.output.find("holder after: 90 00"), std::string::npos) << direct.output;
}

// After a connection through pcscd nothing polls while nothing changes: pcscd's polling thread
// waits in the bridge for the reader's next change, and so neither pcscd nor the root's host uses
// CPU time to speak of. (A polling thread that looked at the card without end used a quarter of a
// core in pcscd and two thirds in the host.) CPU time, not wall time, so that a busy machine slows
// the measure down without changing it.
TEST_F(BridgeAcceptanceTest, PcscdAndTheHostStayIdleAfterAConnection) {
    const fs::path connected = root() / "connected";
    pcscbridge::testing::BackgroundCommand bridge(
        {Bin("kvpcscd"), "--root", root().string(), "--log", PcscdLog(), "--", "sh", "-c",
         "opensc-tool -a && touch '" + connected.string() + "' && exec sleep 120"},
        (root() / "command.log").string());
    ASSERT_GT(bridge.Pid(), 0);
    ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(connected); }, std::chrono::seconds(60)))
        << PcscdLogText();
    const pid_t pcscd = pcscbridge::testing::ChildNamed(bridge.Pid(), "pcscd");
    const pid_t host = static_cast<pid_t>(platform::client::HostProcessId());
    ASSERT_GT(pcscd, 0);
    ASSERT_GT(host, 0);
    // What the connection's end sets off (the card powered down after its grace time) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto pcscdBefore = pcscbridge::testing::CpuTime(pcscd), hostBefore = pcscbridge::testing::CpuTime(host);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto pcscdUsed = pcscbridge::testing::CpuTime(pcscd) - pcscdBefore;
    const auto hostUsed = pcscbridge::testing::CpuTime(host) - hostBefore;
    ASSERT_GE(pcscdBefore.count(), 0);
    ASSERT_GE(hostBefore.count(), 0);
    // Idle, each uses a few milliseconds in these four seconds; a polling loop uses hundreds.
    EXPECT_LT(pcscdUsed, std::chrono::milliseconds(200)) << PcscdLogText();
    EXPECT_LT(hostUsed, std::chrono::milliseconds(200));
}

// Another local user's kvpcscd runs in a user namespace where that user is still who they are: the
// command sees its own uid, and the host serves the readers to that user as to any other.
TEST_F(BridgeAcceptanceTest, ASecondUserRunsTheToolsInAUserNamespaceAsThemselves) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run kvpcscd as another user";
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    Result other = RunCommand({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", Bin("kvpcscd"),
                               "--root", root().string(), "--", "sh", "-c", "id -u; pcsc_scan -r"});
    if (other.code == kNoPrivatePcscd && other.output.find("no private pcscd here") != std::string::npos)
        GTEST_SKIP() << other.output;
    EXPECT_EQ(other.code, 0) << other.output;
    EXPECT_EQ(other.output.rfind("65534\n", 0), 0u) << other.output;
    EXPECT_NE(other.output.find(std::string("0: ") + kDeviceName), std::string::npos) << other.output;
}

// With the PC/SC service stopped the root's readers are not served: kvpcscd says so, on its error output
// and in pcscd's log, instead of a bridge reader that only shows no card.
TEST_F(BridgeAcceptanceTest, AStoppedServiceIsToldInTheOutputAndTheLog) {
    ASSERT_TRUE(service_.Stop());
    const Result listed = Kvpcscd({"true"});
    EXPECT_EQ(listed.code, 0) << listed.output;
    const std::string told = "the PC/SC service cardsvc of " + root().string() + " does not run";
    EXPECT_NE(listed.output.find("kvpcscd: " + told), std::string::npos) << listed.output;
    EXPECT_NE(PcscdLogText().find(told), std::string::npos) << PcscdLogText();
    ASSERT_TRUE(service_.Start()) << service_.Error();
    for (int i = 0; i < 1200 && service_.State() != SERVICE_RUNNING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(service_.State(), static_cast<DWORD>(SERVICE_RUNNING));
    const Result served = Kvpcscd({"true"});
    EXPECT_EQ(served.output.find("does not run"), std::string::npos) << served.output;
}

}  // namespace
