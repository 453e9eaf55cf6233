// The box reader through the installed PC/SC service: the simulated box with two slots on its serial
// port, the service's two slot threads sharing the box's one connection, the virtual devices they
// plug on the bus enumerator, PC/SC programs exchanging with either slot, and what is left on the
// bus after a stop, a kill, a suspension or the box taken off its port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/processes/service_control.h"
#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/installed_card_service.h"
#include "testing/scard_exchange.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"
#include "testing/virtual_bus.h"

namespace {

using testing_support::Eventually;

constexpr const char* kSlot1 = "VARNOX Kavira Palvio 1";
constexpr const char* kSlot2 = "VARNOX Kavira Palvio 2";
constexpr const char* kBusClass = "{D45F7840-6A0C-11D2-B841-00C04FAD5171}";
const std::vector<BYTE> kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
const std::vector<BYTE> kRead = {0x00, 0xB0, 0x00, 0x00, 0x0A};
constexpr const char* kReadAnswer = "5A 08 67 28 00 00 12 34 56 78 90 00 ";
constexpr auto kListedWithin = std::chrono::seconds(60);

using ProbeFn = int (*)(int, int, void (*)(int, const char*));

class CardsvcBoxTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::RegisterVirtualBus();
        ASSERT_TRUE(sim_.Start()) << sim_.Error();
        ASSERT_EQ(platform::client::EnumerateRootDevices(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_TRUE(Eventually([] {
            std::vector<std::string> paths;
            return platform::client::ListDeviceInterfaces(kBusClass, paths) == ERROR_SUCCESS && paths.size() == 1;
        })) << "the bus enumerator did not come up";
        ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine,
                                                CReaderPortMgr::GetLineKey(eReaderLineBox), "Installed", 1));
        auto box = sim_.Control().Plug("palvio-box");
        ASSERT_TRUE(box) << sim_.Control().LastError();
        box_ = *box;
        ASSERT_TRUE(sim_.Control().InsertCardInSlot(box_, 1));
        ASSERT_TRUE(sim_.Control().InsertCardInSlot(box_, 2));
        probe_ = library_.Symbol<ProbeFn>("IsDevicePlugged");
        ASSERT_TRUE(probe_ != nullptr);
        // Suspensions stop the reader threads and resume starts them again.
        ASSERT_TRUE(service_.Start({{"HandleSuspend", 1}})) << service_.Error();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (context_ != 0) SCardReleaseContext(context_);
        service_.Stop();
    }
    std::string Logs() {
        return "\n--- slot 1:\n" + service_.Log(".-Kavira PLV01 PC-SC") + "\n--- slot 2:\n" + service_.Log("PC-SC PLV02");
    }
    bool Listed(const std::string& name, const char* group = nullptr) {
        for (const auto& listed : testing_support::ListedReaders(context_, group))
            if (listed == name) return true;
        return false;
    }
    bool BothListed() { return Eventually([&] { return Listed(kSlot1) && Listed(kSlot2); }, kListedWithin); }
    bool NoneListed() { return Eventually([&] { return !Listed(kSlot1) && !Listed(kSlot2); }, kListedWithin); }
    // Whether the slot's virtual device answers its presence probe.
    bool Plugged(int port) { return probe_(port, -1, nullptr) == 1; }
    bool NothingPlugged() { return Eventually([&] { return !Plugged(1) && !Plugged(2); }); }
    SCARDHANDLE Connect(const char* name) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_TRUE(Eventually([&] {
            return SCardConnectA(context_, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
                   SCARD_S_SUCCESS;
        })) << name << Logs();
        return card;
    }
    std::string Exchange(SCARDHANDLE card, const std::vector<BYTE>& command) {
        return testing_support::TransmitT1(card, command);
    }
    // The card state of the reader as the resource manager reports it: present, or not.
    bool CardPresent(const char* name) {
        SCARD_READERSTATEA state{};
        state.szReader = name;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        SCardGetStatusChangeA(context_, 0, &state, 1);
        return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    }

    testing_support::SimUsbRoot sim_;
    testing_support::InstalledCardService service_{root()};
    platform::Library library_{"devplug.dll"};
    ProbeFn probe_ = nullptr;
    std::uint32_t box_ = 0;
    SCARDCONTEXT context_ = 0;
};

TEST_F(CardsvcBoxTest, BothSlotsAreListedServeTheirOwnCardAlsoAtOnceAndReportACardTakenOut) {
    ASSERT_TRUE(BothListed()) << Logs();
    EXPECT_TRUE(Plugged(1) && Plugged(2));
    // The box reader's group mask is 1; without a friendly name the device name joins the group.
    EXPECT_TRUE(Eventually([&] { return Listed(kSlot1, "VRNX Readers"); })) << Logs();
    EXPECT_FALSE(Listed(kSlot1, "VRNX Class 3 Readers"));
    SCARDHANDLE one = Connect(kSlot1), two = Connect(kSlot2);
    EXPECT_EQ(Exchange(one, kSelect), "90 00 ");
    EXPECT_EQ(Exchange(two, kSelect), "90 00 ");
    // Two programs' threads at once, one per slot, over the box's one connection.
    auto run = [&](SCARDHANDLE card) {
        for (int i = 0; i < 20; ++i)
            if (Exchange(card, kSelect) != "90 00 " || Exchange(card, kRead) != kReadAnswer) return false;
        return true;
    };
    auto first = std::async(std::launch::async, run, one);
    auto second = std::async(std::launch::async, run, two);
    EXPECT_TRUE(first.get()) << Logs();
    EXPECT_TRUE(second.get()) << Logs();

    // Slot 2's card taken out: the next pass reports it; slot 1 keeps its card and its exchange.
    ASSERT_TRUE(sim_.Control().RemoveCardFromSlot(box_, 2));
    const auto taken = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return !CardPresent(kSlot2); })) << Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - taken, std::chrono::seconds(5));
    EXPECT_TRUE(CardPresent(kSlot1));
    EXPECT_EQ(Exchange(one, kRead), kReadAnswer);
    SCardDisconnect(one, SCARD_LEAVE_CARD);
    SCardDisconnect(two, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcBoxTest, StopKillSuspendAndTheBoxLeavingItsPortLeaveNoDevicePlugged) {
    ASSERT_TRUE(BothListed()) << Logs();
    ASSERT_TRUE(service_.Stop());
    EXPECT_TRUE(NothingPlugged()) << "after a stop" << Logs();

    ASSERT_TRUE(service_.Control(0));
    ASSERT_TRUE(BothListed()) << Logs();
    ASSERT_TRUE(Plugged(1) && Plugged(2));
    // Killed, the devices stay; the next run takes them over and unplugs them at its stop.
    ASSERT_EQ(::kill(service_.Pid(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return service_.State() == SERVICE_STOPPED; }, std::chrono::seconds(60)));
    ASSERT_TRUE(service_.Control(0));
    ASSERT_TRUE(BothListed()) << Logs();
    SCARDHANDLE two = Connect(kSlot2);
    EXPECT_EQ(Exchange(two, kSelect), "90 00 ");
    SCardDisconnect(two, SCARD_LEAVE_CARD);
    ASSERT_TRUE(service_.Stop());
    EXPECT_TRUE(NothingPlugged()) << "after a kill and a restart" << Logs();

    // Suspended: the threads stop and unplug; resumed: both slots come back.
    ASSERT_TRUE(service_.Control(0));
    ASSERT_TRUE(BothListed()) << Logs();
    constexpr std::uint32_t kSleeping3 = 4, kWorking = 1;
    ASSERT_EQ(platform::client::SetSystemPowerState(kSleeping3), 0u);
    EXPECT_TRUE(NothingPlugged()) << "while suspended" << Logs();
    ASSERT_EQ(platform::client::SetSystemPowerState(kWorking), 0u);
    ASSERT_TRUE(BothListed()) << "after the resume" << Logs();

    // The box taken off its port: both slots go; back on its port, both return.
    ASSERT_TRUE(sim_.Control().Unplug(box_));
    EXPECT_TRUE(NoneListed()) << Logs();
    EXPECT_TRUE(NothingPlugged()) << "without the box" << Logs();
    auto box = sim_.Control().Plug("palvio-box");
    ASSERT_TRUE(box) << sim_.Control().LastError();
    ASSERT_TRUE(sim_.Control().InsertCardInSlot(*box, 2));
    EXPECT_TRUE(BothListed()) << Logs();
    SCARDHANDLE again = Connect(kSlot2);
    EXPECT_EQ(Exchange(again, kSelect), "90 00 ");
    SCardDisconnect(again, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcBoxTest, ASecondUserNeitherPlugsNorUnplugsTheSlotsDevicesNorOpensTheirChannels) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    ASSERT_TRUE(BothListed()) << Logs();
    const std::string other = "65534";
    auto run = [&](const char* program, std::vector<std::string> args) {
        args.insert(args.begin(), {"--as-uid", other});
        testing_support::ChildProcess child(program, args);
        return child.Wait(60000);
    };
    for (const char* port : {"01", "02"})
        EXPECT_EQ(run("cardsvc_test_helper", {"channel", port}), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << port;
    // The worker's exit 0: the library refused.
    EXPECT_EQ(run("devplug_worker", {"unplug", "2"}), 0u);
    EXPECT_TRUE(Plugged(2));
    EXPECT_EQ(run("devplug_worker", {"plug", "3"}), 0u);
    EXPECT_FALSE(Plugged(3));
    SCARDHANDLE two = Connect(kSlot2);
    EXPECT_EQ(Exchange(two, kSelect), "90 00 ");
    SCardDisconnect(two, SCARD_LEAVE_CARD);
}

}  // namespace
