// devcon's hub restart across processes: the simulated readers leave the USB stack's root hub and
// come back, the USB reader driver lets go of the old devices (a handle still open fails) and
// serves the readers again under their names.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/synch.h"
#include "rdrwire/raw_channel.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Eventually;

HANDLE OpenRaw() {
    return CreateFileA("\\\\.\\rdrwireu01\\vrnx_usb", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

bool DriverAnswers(HANDLE raw) {
    DWORD version = 0;
    DWORD returned = 0;
    return DeviceIoControl(raw, rdrwire::IOCTL_RAW_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof version,
                           &returned, nullptr) != FALSE;
}

class DevconTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.Start()) << sim_.Error();
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << sim_.Error();
        reader_ = *reader;
    }
    void TearDown() override {
        if (reader_ != 0) sim_.Unplug(reader_);
        std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }

    testing_support::SimUsbRoot sim_;
    std::uint32_t reader_ = 0;
};

TEST_F(DevconTest, HubRestartBringsTheReadersBackToTheDriver) {
    HANDLE before = OpenRaw();
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DriverAnswers(before));

    ChildProcess devcon("devcon", {"restart", "USB\\ROOT_HUB*"});
    EXPECT_EQ(devcon.Wait(), 0u);
    EXPECT_FALSE(DriverAnswers(before)) << "the handle of the device that left still works";
    CloseHandle(before);

    HANDLE after = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(Eventually([&] {
        after = OpenRaw();
        return after != INVALID_HANDLE_VALUE;
    })) << "the reader never came back";
    EXPECT_TRUE(DriverAnswers(after));
    CloseHandle(after);

    // The simulator still knows its reader on the same port: unplugging it works as before.
    EXPECT_TRUE(sim_.Unplug(reader_)) << sim_.Error();
    reader_ = 0;
}

TEST_F(DevconTest, OnlyTheHubRestartIsKnown) {
    ChildProcess other("devcon", {"remove", "USB\\ROOT_HUB*"});
    EXPECT_EQ(other.Wait(), 2u);
}

}  // namespace
