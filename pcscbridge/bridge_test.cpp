// The bridge's IFD handler entries, called as pcscd calls them, against libwinscard in a root with
// the PC/SC service and a simulated vinta holding a processor card; no pcscd takes part.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/scard/smartcard_ioctl.h"
#include "testing/child_process.h"
#include "testing/ctcore_session.h"
#include "testing/eventually.h"
#include "testing/pcscbridge/ifd_entries.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

using pcscbridge::testing::IfdCodes;
using pcscbridge::testing::IfdEntries;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kDeviceName = testing_support::ServedVinta::kDeviceName;
const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x0A};
const Bytes kOk = {0x90, 0x00};
const Bytes kFileContent = {0x5A, 0x08, 0x67, 0x28, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00};
constexpr std::uint32_t kLun = 0x10000;

class BridgeTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(ifd_.Loaded());
        ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
        reader_ = vinta_.Reader();
    }
    void TearDown() override {
        for (std::uint32_t lun : opened_) ifd_.CloseChannel(lun);
        vinta_.Stop();
    }
    // A slot bound as `binding` says, once the service offers the reader with its card.
    void Open(std::uint32_t lun, const std::string& binding) {
        ASSERT_EQ(ifd_.CreateChannelByName(lun, root().string() + ":" + binding), IfdCodes::kSuccess);
        opened_.push_back(lun);
        ASSERT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(lun) == IfdCodes::kPresent; },
                                                std::chrono::seconds(60)))
            << service_.Log("PC-SC USB01");
    }
    // Powers the card up with T=1 selected.
    Bytes PowerUp(std::uint32_t lun) {
        Bytes atr;
        EXPECT_TRUE(testing_support::Eventually([&] { return ifd_.Power(lun, IfdCodes::kPowerUp, &atr) == IfdCodes::kSuccess; }));
        EXPECT_EQ(ifd_.SetProtocol(lun, IfdCodes::kProtocolT1), IfdCodes::kSuccess);
        return atr;
    }
    Bytes Exchange(std::uint32_t lun, const Bytes& command) {
        Bytes answer;
        return ifd_.Transmit(lun, command, &answer) == IfdCodes::kSuccess ? answer : Bytes{};
    }

    IfdEntries ifd_{(testing_support::ChildProcess::OwnFolder() / "libkavira_ifd.so").string()};
    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::uint32_t reader_ = 0;
    std::vector<std::uint32_t> opened_;
};

TEST_F(BridgeTest, ASlotByNameOrPositionPowersTheCardAndExchangesCommands) {
    for (const std::string& binding : std::vector<std::string>{kDeviceName, "0"}) {
        SCOPED_TRACE(binding);
        const std::uint32_t lun = opened_.empty() ? kLun : kLun + 0x10000;
        Open(lun, binding);
        const Bytes atr = PowerUp(lun);
        ASSERT_FALSE(atr.empty());
        EXPECT_EQ(atr.front(), 0x3B);
        Bytes reported;
        ASSERT_EQ(ifd_.Capability(lun, IfdCodes::kTagAtr, &reported), IfdCodes::kSuccess);
        EXPECT_EQ(reported, atr);
        EXPECT_EQ(Exchange(lun, kSelect), kOk);
        EXPECT_EQ(Exchange(lun, kReadBinary), kFileContent);
        // An answer larger than the room pcscd offers is refused, and the card still answers.
        Bytes small;
        EXPECT_EQ(ifd_.Transmit(lun, kReadBinary, &small, 4), IfdCodes::kInsufficientBuffer);

        // A reset gives the same answer to reset and the card works after it; T=0 is not offered.
        Bytes again;
        ASSERT_EQ(ifd_.Power(lun, IfdCodes::kReset, &again), IfdCodes::kSuccess);
        EXPECT_EQ(again, atr);
        EXPECT_EQ(ifd_.SetProtocol(lun, IfdCodes::kProtocolT1), IfdCodes::kSuccess);
        EXPECT_EQ(Exchange(lun, kSelect), kOk);
        EXPECT_EQ(ifd_.SetProtocol(lun, 4), IfdCodes::kProtocolNotSupported);

        ASSERT_EQ(ifd_.Power(lun, IfdCodes::kPowerDown, nullptr), IfdCodes::kSuccess);
        Bytes answer;
        EXPECT_EQ(ifd_.Transmit(lun, kSelect, &answer), IfdCodes::kCommunicationError);
        EXPECT_EQ(ifd_.Presence(lun), IfdCodes::kPresent);
        ifd_.CloseChannel(lun);
    }
}

TEST_F(BridgeTest, ControlCodesOfEitherFormReachTheReaderWithOrWithoutACardConnection) {
    Open(kLun, kDeviceName);
    const std::uint32_t liteGetState = 0x42000000u + 14;
    for (const bool powered : {false, true}) {
        SCOPED_TRACE(powered ? "on the card's connection" : "on a direct connection");
        if (powered) PowerUp(kLun);
        Bytes lite, windows;
        ASSERT_EQ(ifd_.Control(kLun, liteGetState, {}, &lite), IfdCodes::kSuccess);
        ASSERT_EQ(ifd_.Control(kLun, scard::IOCTL_SMARTCARD_GET_STATE, {}, &windows), IfdCodes::kSuccess);
        EXPECT_EQ(lite.size(), 4u);
        EXPECT_EQ(lite, windows);
    }
    // After the calls on direct connections, a shared connection is still had: none was kept.
    ASSERT_EQ(ifd_.Power(kLun, IfdCodes::kPowerDown, nullptr), IfdCodes::kSuccess);
    PowerUp(kLun);
    EXPECT_EQ(Exchange(kLun, kSelect), kOk);
}

// A direct connection's power and protocol requests, which pcscd passes on while another of its
// programs holds the card: the resource manager takes them on a direct connection alone, so the
// slot gives its card connection up for them and has it again after them.
TEST_F(BridgeTest, PowerAndProtocolControlsSucceedWhileTheCardIsHeld) {
    Open(kLun, kDeviceName);
    PowerUp(kLun);
    ASSERT_EQ(Exchange(kLun, kSelect), kOk);
    const std::uint32_t litePower = 0x42000000u + 1, liteProtocol = 0x42000000u + 12;
    Bytes atr, chosen;
    EXPECT_EQ(ifd_.Control(kLun, litePower, {1, 0, 0, 0}, &atr), IfdCodes::kSuccess);  // cold reset
    EXPECT_FALSE(atr.empty());
    EXPECT_EQ(ifd_.Control(kLun, liteProtocol, {2, 0, 0, 0}, &chosen), IfdCodes::kSuccess);  // T=1
    EXPECT_EQ(chosen, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Exchange(kLun, kSelect), kOk);
    EXPECT_EQ(Exchange(kLun, kReadBinary), kFileContent);
}

// pcscd calls a slot from its reader thread, its polling thread and its clients' threads at once.
TEST_F(BridgeTest, CallsOnOneSlotFromSeveralThreadsAllSucceed) {
    Open(kLun, kDeviceName);
    const Bytes atr = PowerUp(kLun);
    std::atomic<int> failures{0}, presence{0}, capability{0}, control{0};
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i)
            if (Exchange(kLun, kSelect) != kOk) ++failures;
    });
    std::thread waiter([&] {
        for (int i = 0; i < 20; ++i) ifd_.WaitForEvent(kLun, 10);
    });
    for (int i = 0; i < 100; ++i) {
        Bytes value, state;
        if (ifd_.Presence(kLun) != IfdCodes::kPresent) ++presence;
        if (ifd_.Capability(kLun, IfdCodes::kTagAtr, &value) != IfdCodes::kSuccess || value != atr) ++capability;
        if (ifd_.Control(kLun, scard::IOCTL_SMARTCARD_GET_STATE, {}, &state) != IfdCodes::kSuccess) ++control;
    }
    sender.join();
    waiter.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(presence.load(), 0);
    EXPECT_EQ(capability.load(), 0);
    EXPECT_EQ(control.load(), 0);
}

TEST_F(BridgeTest, AttributesAndCapabilitiesAreReadAndNothingIsSet) {
    Open(kLun, kDeviceName);
    struct Case {
        std::uint32_t tag;
        long code;
        Bytes value;  // checked when not empty
    };
    for (const Case& c : std::vector<Case>{
             {0x10100, IfdCodes::kSuccess, {'V', 'A', 'R', 'N', 'O', 'X'}},  // vendor, on a direct connection
             {0x7FFF0001, IfdCodes::kSuccess, {52, 0, 0, 0}},               // unit
             {IfdCodes::kTagThreadSafe, IfdCodes::kSuccess, {1}},
             {IfdCodes::kTagSimultaneous, IfdCodes::kSuccess, {16}},
             {0x0FFF, IfdCodes::kErrorTag, {}},       // none of pcscd's tags
             {0x7FFF7777, IfdCodes::kErrorTag, {}},  // no such attribute
         }) {
        Bytes value;
        EXPECT_EQ(ifd_.Capability(kLun, c.tag, &value), c.code) << std::hex << c.tag;
        if (!c.value.empty()) {
            EXPECT_EQ(value, c.value) << std::hex << c.tag;
        }
    }
    Bytes tooSmall;
    EXPECT_EQ(ifd_.Capability(kLun, 0x10100, &tooSmall, 2), IfdCodes::kInsufficientBuffer);
    EXPECT_EQ(ifd_.SetCapability(kLun, 0x7FFF0001, {53, 0, 0, 0}), IfdCodes::kNotSupported);
    Bytes unit;
    ASSERT_EQ(ifd_.Capability(kLun, 0x7FFF0001, &unit), IfdCodes::kSuccess);
    EXPECT_EQ(unit, (Bytes{52, 0, 0, 0}));
}

TEST_F(BridgeTest, ThePollingWaitReturnsOnRemovalAndInsertionAndWhenStopped) {
    Open(kLun, kDeviceName);
    // Settle: the first wait learns the state.
    ifd_.WaitForEvent(kLun, 200);
    auto waited = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 60000); });
    ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kNotPresent; }));
    Bytes atr;
    EXPECT_NE(ifd_.Power(kLun, IfdCodes::kPowerUp, &atr), IfdCodes::kSuccess);

    waited = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 60000); });
    ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kPresent; }));

    // With nothing changing, the wait sits until stopped (pcscd's close of the reader).
    ifd_.WaitForEvent(kLun, 200);
    waited = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 60000); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ifd_.StopWaiting(kLun), IfdCodes::kSuccess);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A stop ends one wait (pcscd stops the wait in every connection to the card): the next one sits
    // again. One that comes while no wait is under way ends the next wait, once.
    for (const bool stopFirst : {false, true}) {
        if (stopFirst) {
            ASSERT_EQ(ifd_.StopWaiting(kLun), IfdCodes::kSuccess);
            auto stopped = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 60000); });
            ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        }
        waited = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 60000); });
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << (stopFirst ? "a stop before the wait ended more than the next wait" : "a stop ended later waits too");
        ASSERT_EQ(ifd_.StopWaiting(kLun), IfdCodes::kSuccess);
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

TEST_F(BridgeTest, AReaderGoneInATransmitFailsItWithinABoundAndTheSlotComesBackByItself) {
    Open(kLun, kDeviceName);
    PowerUp(kLun);
    ASSERT_EQ(Exchange(kLun, kSelect), kOk);
    ifd_.WaitForEvent(kLun, 200);
    auto waited = std::async(std::launch::async, [&] { return ifd_.WaitForEvent(kLun, 120000); });
    ASSERT_TRUE(sim_.Control().ScriptFault(reader_, "silence 0")) << sim_.Control().LastError();
    auto sent = std::async(std::launch::async, [&] {
        Bytes answer;
        return ifd_.Transmit(kLun, kSelect, &answer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim_.Unplug(reader_)) << sim_.Error();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(sent.get(), IfdCodes::kCommunicationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The polling thread's wait ends with the reader, not at its own time-out.
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kNotPresent; }));
    Bytes answer;
    EXPECT_EQ(ifd_.Transmit(kLun, kSelect, &answer), IfdCodes::kCommunicationError);

    auto again = sim_.Plug("vinta");
    ASSERT_TRUE(again) << sim_.Error();
    ASSERT_TRUE(sim_.Control().InsertCard(*again, "processor"));
    ASSERT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kPresent; },
                                            std::chrono::seconds(60)))
        << service_.Log("PC-SC USB01");
    PowerUp(kLun);
    EXPECT_EQ(Exchange(kLun, kSelect), kOk);
}

TEST_F(BridgeTest, AStoppedServiceEmptiesTheSlotAndItsRestartFillsItAgain) {
    Open(kLun, "0");
    PowerUp(kLun);
    ASSERT_EQ(Exchange(kLun, kSelect), kOk);
    ASSERT_TRUE(service_.Stop()) << service_.Error();
    EXPECT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kNotPresent; }));
    Bytes answer, atr;
    EXPECT_EQ(ifd_.Transmit(kLun, kSelect, &answer), IfdCodes::kCommunicationError);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(ifd_.Power(kLun, IfdCodes::kPowerUp, &atr), IfdCodes::kSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    ASSERT_TRUE(service_.Control(0));
    ASSERT_TRUE(testing_support::Eventually([&] { return ifd_.Presence(kLun) == IfdCodes::kPresent; },
                                            std::chrono::seconds(60)))
        << service_.Log("PC-SC USB01");
    PowerUp(kLun);
    EXPECT_EQ(Exchange(kLun, kSelect), kOk);
}

// A CT-API program's hold on the reader through the service (this test's user, the root's owner),
// with its PIN shown and its file behind the PIN selected, against another local user's slot: that
// slot's power-ups, reset and reads find no card, and the holder's card is not reset under it.
TEST_F(BridgeTest, AnotherUsersSlotNeitherPowersNorReadsACardACtApiProgramHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);  // the other user reaches the host's socket
    const fs::path out = root() / "out";
    fs::create_directories(out);
    ::chmod(out.c_str(), 01777);
    // The session begins after the smart-card subsystem's first power-up of the card.
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return service_.Log("PC-SC USB01").find("RQMGR: ATR #") != std::string::npos; }, std::chrono::seconds(60)))
        << service_.Log("PC-SC USB01");
    testing_support::CtCoreSession holder(root());
    ASSERT_TRUE(holder.Loaded());
    ASSERT_TRUE(testing_support::Eventually([&] { return holder.Init(52) == 0; }, std::chrono::seconds(60)));
    const std::string readSecret = "00 B0 00 00 06";
    const std::string secret = "73 65 63 72 65 74 90 00 ";
    holder.Data(1, "20 12 01 00 00");  // 90 01, or 62 01 for a card powered already
    ASSERT_EQ(holder.Data(0, "00 A4 04 0C 08 D2 76 00 01 99 4B 56 01"), "90 00 ");
    ASSERT_EQ(holder.Data(0, "00 20 00 81 04 31 32 33 34"), "90 00 ");
    ASSERT_EQ(holder.Data(0, "00 A4 00 0C 02 01 02"), "90 00 ");
    ASSERT_EQ(holder.Data(0, readSecret), secret);

    const fs::path calls = out / "calls";
    testing_support::ChildProcess other(
        "kvifd_client", {"--as-uid", "65534", (testing_support::ChildProcess::OwnFolder() / "libkavira_ifd.so").string(),
                         root().string() + ":" + kDeviceName, calls.string()});
    ASSERT_EQ(other.Wait(60000), 0u);
    std::ifstream in(calls);
    const std::string lines(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(lines.find("73 65 63 72"), std::string::npos) << lines;
    for (const char* call : {"power-up", "reset", "transmit"})
        EXPECT_EQ(lines.find(std::string(call) + " " + std::to_string(IfdCodes::kSuccess) + " "), std::string::npos)
            << call << "\n" << lines;
    EXPECT_EQ(holder.Data(0, readSecret), secret) << "the holder's card was not reset\n" << lines
                                                  << service_.Log("PC-SC USB01");
}

// No reader nor service is needed to refuse a name.
class BridgeNameTest : public testing_support::TempRootTest {};

TEST_F(BridgeNameTest, BadDeviceNamesAndAnotherRootAreRefused) {
    IfdEntries ifd((testing_support::ChildProcess::OwnFolder() / "libkavira_ifd.so").string());
    ASSERT_TRUE(ifd.Loaded());
    for (const std::string& name : std::vector<std::string>{"", "no-root", root().string(), root().string() + ":",
                                                         "relative:0", root().string() + ":99999", "/elsewhere:0"}) {
        EXPECT_EQ(ifd.CreateChannelByName(kLun, name), IfdCodes::kCommunicationError) << name;
        EXPECT_EQ(ifd.Presence(kLun), IfdCodes::kCommunicationError) << name;
    }
    // Bound to a reader the root does not have: no card, and power up fails at once.
    ASSERT_EQ(ifd.CreateChannelByName(kLun, root().string() + ":3"), IfdCodes::kSuccess);
    EXPECT_EQ(ifd.Presence(kLun), IfdCodes::kNotPresent);
    Bytes atr;
    EXPECT_EQ(ifd.Power(kLun, IfdCodes::kPowerUp, &atr), IfdCodes::kCommunicationError);
    EXPECT_EQ(ifd.CloseChannel(kLun), IfdCodes::kSuccess);
    EXPECT_EQ(ifd.CloseChannel(kLun), IfdCodes::kCommunicationError);
}

}  // namespace
