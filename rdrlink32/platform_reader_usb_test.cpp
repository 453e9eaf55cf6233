// The platform readers on the USB reader driver's raw channel: simulated readers of kinds 4, 5 and 6
// plugged into a fresh root's system host, driven through the stand-ins of the two outside libraries.
#include <chrono>
#include <functional>
#include <thread>

#include "platform/client/kernel_control.h"
#include "rdrlink32/platform_test_reader.h"
#include "rdrlink32/reader_test_fixture.h"
#include "rdrwire/raw_channel.h"
#include "simulator/control/sim_control.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"

namespace rdrlink_test {
namespace {


std::size_t ReaderInterfaces() {
    std::vector<std::string> paths;
    platform::client::ListDeviceInterfaces(rdrwire::kReaderInterfaceClass, paths);
    return paths.size();
}

struct UsbCase {
    const char* model;
    DWORD kind;
    const char* versionTail;
};

class PlatformUsbTest : public ReaderTest, public testing::WithParamInterface<UsbCase> {
protected:
    void SetUp() override {
        InstallPadcore(root(), KAVIRA_PADCORE32);
        ASSERT_TRUE(control_.EnsureRunning()) << control_.LastError();
        testing_support::RegisterDriverService("rdrwire", "rdrwire");
        for (const char* id : {"USB\\VID_4E2B&PID_0200", "USB\\VID_4E2B&PID_0300"})
            testing_support::RegisterDeviceService(id, "rdrwire");
    }
    void TearDown() override {
        const std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    sim::control::SimControl control_{root()};
};

TEST_P(PlatformUsbTest, OpensExchangesAndReportsEvents) {
    auto plugged = control_.Plug(GetParam().model);
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        PlatformTestReader reader(GetParam().kind, "\\\\.\\rdrwireu01\\vrnx_usb");
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 1), CT_OK);
        EXPECT_EQ(Data(reader, 1, 1, Hex("20 13 00 47 00")).answer,
                  std::string("01 00 00 00 06 01 00 00 ") + GetParam().versionTail);

        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 0; }));
        const DataResult atr = Data(reader, 1, 1, Hex("20 12 01 01 00"));
        EXPECT_EQ(atr.answer.substr(0, 6), "3B 9A ");
        ASSERT_TRUE(control_.PressKeys(*plugged, "o")) << control_.LastError();
        EXPECT_TRUE(testing_support::Eventually([&] { return channel_.Log().find("CCID: KeyPressed: 00000002") != std::string::npos; }));
        ASSERT_TRUE(control_.RemoveCard(*plugged));
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 1; }));
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformUsbTest,
                         testing::Values(UsbCase{"tpx-kesp", 4, "04 01 02 00 "}, UsbCase{"tpx", 5, "04 01 02 00 "},
                                         UsbCase{"vinta-a", 6, "05 02 28 00 "}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

}  // namespace
}  // namespace rdrlink_test
