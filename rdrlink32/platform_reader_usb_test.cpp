// The USB reader objects on the USB reader driver's raw channel: simulated readers plugged into a
// fresh root's system host; those of kinds 4, 5 and 6 driven through the stand-ins of the two outside
// libraries, those of kind 2 through the block protocol.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/base/error.h"
#include "platform/client/kernel_control.h"
#include "platform/client/synch.h"
#include "rdrlink32/ct_api_bcs_usb.h"
#include "rdrlink32/platform_test_reader.h"
#include "rdrlink32/reader_test_fixture.h"
#include "rdrwire/raw_channel.h"
#include "simulator/control/sim_control.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"

namespace rdrlink_test {
namespace {


// Counts the interfaces of the raw channel's device class. The tests poll it after Plug until it
// is 1 and after Unplug until it is 0.
std::size_t ReaderInterfaces() {
    std::vector<std::string> paths;
    platform::client::ListDeviceInterfaces(rdrwire::kReaderInterfaceClass, paths);
    return paths.size();
}

// One simulated model, the kind it is opened as, and the last four bytes expected in its version
// block.
struct UsbCase {
    const char* model;
    DWORD kind;
    const char* versionTail;
};

// Registers the driver and its three device ids before a test plugs a reader, and checks after
// each test that nothing stays behind in the kernel. A test therefore has to close its reader and
// its handles and unplug what it plugged.
class SimUsbReaderTest : public ReaderTest {
protected:
    void SetUp() override {
        InstallPadcore(root(), KAVIRA_PADCORE32);
        ASSERT_TRUE(control_.EnsureRunning()) << control_.LastError();
        testing_support::RegisterDriverService("rdrwire", "rdrwire");
        for (const char* id : {"USB\\VID_4E2B&PID_0100", "USB\\VID_4E2B&PID_0200", "USB\\VID_4E2B&PID_0300"})
            testing_support::RegisterDeviceService(id, "rdrwire");
    }
    void TearDown() override {
        const std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    sim::control::SimControl control_{root()};
};

class PlatformUsbTest : public SimUsbReaderTest, public testing::WithParamInterface<UsbCase> {};

TEST_P(PlatformUsbTest, OpensExchangesAndReportsEvents) {
    auto plugged = control_.Plug(GetParam().model);
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        // The inner scope destroys the reader object before the device is unplugged. The name
        // carries the part that CPlatformReader cuts off for kind 6.
        PlatformTestReader reader(GetParam().kind, "\\\\.\\rdrwireu01\\vrnx_usb");
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 1), CT_OK);
        // The first eight bytes are the same for the three kinds; the tail holds the version,
        // which CPlatformReader reads from a module record or from the reader's own answer,
        // depending on the kind.
        EXPECT_EQ(Data(reader, 1, 1, Hex("20 13 00 47 00")).answer,
                  std::string("01 00 00 00 06 01 00 00 ") + GetParam().versionTail);

        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        // State 0 is a card in the reader, 1 an empty one. The change arrives by a callback, so it
        // is polled for.
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 0; }));
        const DataResult atr = Data(reader, 1, 1, Hex("20 12 01 01 00"));
        EXPECT_EQ(atr.answer.substr(0, 6), "3B 9A ");
        ASSERT_TRUE(control_.PressKeys(*plugged, "o")) << control_.LastError();
        // The key, too, comes back by a callback, and the log is where it shows. This one is no
        // digit, so its code is written out.
        EXPECT_TRUE(testing_support::Eventually([&] { return channel_.Log().find("CCID: KeyPressed: 00000002") != std::string::npos; }));
        ASSERT_TRUE(control_.RemoveCard(*plugged));
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 1; }));
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

// The library's own USB reader object decides the kind from the driver and opens the reader again
// after every close, without the reader being plugged again.
TEST_F(SimUsbReaderTest, TheUsbReaderOfEachPlatformModelOpensAgainAfterEveryClose) {
    // The models run one after the other in one kernel: each has to be gone before the next is
    // plugged, or the wait for exactly one interface could be met by the old one.
    for (const char* model : {"tpx", "tpx-kesp", "pinpad-a", "vinta-a"}) {
        SCOPED_TRACE(model);
        auto plugged = control_.Plug(model);
        ASSERT_TRUE(plugged) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
        {
            CCtApiBcsUsb reader(1);
            reader.SetDebugOutput(&channel_);
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE(round);
                ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
                // An exchange in every round shows that the reopened reader answers, not just that
                // CtInit succeeds.
                EXPECT_EQ(Data(reader, 1, 1, Hex("20 13 01 80 00")).answer, "80 01 00 90 00 ");
                EXPECT_EQ(reader.CtClose(), CT_OK);
            }
        }
        EXPECT_TRUE(control_.Unplug(*plugged));
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
        // Keeps the log that a failed CtInit prints to the model at hand.
        channel_.Clear();
    }
}

// The card events a block-protocol reader sends on its interrupt pipe reach the card tracking the
// PC/SC service sets up (destination 101) and end a WaitFreeze.
TEST_F(SimUsbReaderTest, CardEventsOfTheInterruptPipeFeedCardTrackingAndEndAWaitFreeze) {
    auto plugged = control_.Plug("vinta");
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
        ASSERT_EQ(reader.GetReaderKind(), CCtApiBcsUsb::kKindBlock);
        // Both events are manual-reset: a wait does not consume them, so `changed` stays set until
        // ResetEvent and `present` can be asked repeatedly.
        HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE present = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Bytes handles;
        // The command data are the two handles, four bytes each with the lowest first: 0x1A4 goes
        // out as A4 01 00 00.
        for (HANDLE h : {changed, present})
            for (int i = 0; i < 4; ++i) handles.push_back(static_cast<BYTE>(HandleToULong(h) >> (8 * i)));
        EXPECT_EQ(Data(reader, 1, 0x65, handles).answer, "90 00 ");
        // Freeze mode 1: a WaitFreeze ends once a card is in (60 s at most).
        EXPECT_EQ(Data(reader, 1, 1, Hex("80 70 00 00 03 30 01 01")).answer, "90 00 ");
        // WaitFreeze blocks its caller, so it runs on a thread of its own while this one moves the
        // card.
        auto wait = std::async(std::launch::async, [&] { return Data(reader, 1, 1, Hex("80 71 01 00")).result; });
        // The card goes in only once the log shows that the wait has begun; an earlier insertion
        // would not prove that the event ends it.
        ASSERT_TRUE(testing_support::Eventually([&] { return channel_.Log().find("Warte f\xFCr FreezeEvent") != std::string::npos; }));
        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        // 30 s is less than the 60 s the freeze may last, so a wait that merely ran out does not
        // pass for one ended by the card.
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the insertion did not end the wait";
        EXPECT_EQ(wait.get(), CT_OK);
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
        // The timeout of 0 asks for the state as it is: `present` has to be right by the time
        // `changed` is set.
        EXPECT_EQ(WaitForSingleObject(present, 0), WAIT_OBJECT_0) << "inserted";
        EXPECT_EQ(reader.GetCardState(), 0u);  // what ended the wait
        // Has to come before the removal, or the next wait on `changed` would return for the
        // insertion.
        ResetEvent(changed);
        ASSERT_TRUE(control_.RemoveCard(*plugged));
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(present, 0), WAIT_TIMEOUT) << "removed";
        // The service's events are set before the reader's own card state follows.
        EXPECT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 1u; }));
        // The reader was given the two handles to signal, so it is closed before they are.
        EXPECT_EQ(reader.CtClose(), CT_OK);
        CloseHandle(changed);
        CloseHandle(present);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

// The cases are named by kind (Kind4, Kind5, Kind6) because a model name such as tpx-kesp holds a
// hyphen, which GoogleTest does not take in a test name.
INSTANTIATE_TEST_SUITE_P(Kinds, PlatformUsbTest,
                         testing::Values(UsbCase{"tpx-kesp", 4, "04 01 02 00 "}, UsbCase{"tpx", 5, "04 01 02 00 "},
                                         UsbCase{"vinta-a", 6, "05 02 28 00 "}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

}  // namespace
}  // namespace rdrlink_test
