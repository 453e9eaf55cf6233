// Simulated readers in a fresh root's system host, through the plug-in the client API loads: the
// kernel layer's USB stack reads their descriptors and moves a block both ways, for the test
// function driver and for the reader driver's raw channel; the reader driver is bound by the
// readers' vendor id 4E2B.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/device_io.h"
#include "platform/client/kernel_control.h"
#include "platform/client/synch.h"
#include "rdrwire/raw_channel.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/bytes.h"
#include "testing/kernel_fixture.h"
#include "testing/kvusbfn_codes.h"

namespace sim::usb {
namespace {

constexpr char kFunctionInterface[] = "{6B1C0F3E-1D2A-4C55-9A11-2F7E3D405162}";
// The host's resynchronisation request and the reader's answer, as USB frames.
constexpr char kResynchFrame[] = "00 04 00 E2 C0 00 22";
constexpr char kResynchAnswer[] = "00 04 00 2E E0 00 CE";

// Waits (bounded) until the class has `count` enabled interfaces; their paths.
std::vector<std::string> WaitForInterfaces(const char* classGuid, std::size_t count) {
    std::vector<std::string> paths;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::client::ListDeviceInterfaces(classGuid, paths) != ERROR_SUCCESS) break;
        if (paths.size() == count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return paths;
}

class SimKernelTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(control_.EnsureRunning()) << control_.LastError(); }
    void TearDown() override {
        std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }

    control::SimControl control_{root()};
};

TEST_F(SimKernelTest, StackReadsTheDescriptorsAndMovesABlockBothWays) {
    testing_support::RegisterDriverService("KvUsbFn", "kvusbfn");
    testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_9102", "KvUsbFn");
    auto reader = control_.Plug("lumen");
    ASSERT_TRUE(reader) << control_.LastError();
    auto paths = WaitForInterfaces(kFunctionInterface, 1);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE device = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

    Bytes descriptors(256);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_DESCRIPTORS, nullptr, 0, descriptors.data(),
                                static_cast<DWORD>(descriptors.size()), &got, nullptr))
        << GetLastError();
    descriptors.resize(got);
    // Device: USB 1.1, class at the interface, 64-byte control packets, 4E2B:9102, firmware 5.3.
    ASSERT_EQ(got, 18u + 9 + 9 + 3 * 7);
    EXPECT_EQ(HexText(std::span(descriptors).first(18)), "12 01 10 01 00 00 00 40 2B 4E 02 91 03 05 01 02 03 01");
    // One configuration, one vendor interface, the interrupt-in, bulk-in and bulk-out pipes.
    EXPECT_EQ(HexText(std::span(descriptors).subspan(18)),
              "09 02 27 00 01 01 00 80 32 "
              "09 04 00 00 03 FF 00 00 00 "
              "07 05 81 03 40 00 10 07 05 82 02 40 00 00 07 05 02 02 40 00 00");

    Bytes frame = ParseHex(kResynchFrame);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_WRITE, frame.data(), static_cast<DWORD>(frame.size()), nullptr,
                                0, &got, nullptr));
    EXPECT_EQ(got, frame.size());
    Bytes packet(64);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_READ_INTERRUPT, nullptr, 0, packet.data(), 64, &got, nullptr));
    ASSERT_EQ(got, 64u);
    EXPECT_EQ(HexText(std::span(packet).first(4)), "01 00 04 00");  // an answer of 4 bytes waits
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_READ, nullptr, 0, packet.data(), 64, &got, nullptr));
    EXPECT_EQ(HexText(std::span(packet).first(got)), kResynchAnswer);
    CloseHandle(device);

    ASSERT_TRUE(control_.Unplug(*reader));
    EXPECT_TRUE(WaitForInterfaces(kFunctionInterface, 0).empty());
}

// The reader driver serves the readers of the vendor id 4E2B: each model in normal and in
// continuous mode shows its identity in the device information and exchanges a block.
TEST_F(SimKernelTest, ReaderDriverServesTheSimulatedReadersRawChannel) {
    testing_support::RegisterDriverService("rdrwire", "rdrwire");
    for (const char* id : {"USB\\VID_4E2B&PID_0100", "USB\\VID_4E2B&PID_9102"})
        testing_support::RegisterDeviceService(id, "rdrwire");
    struct Case {
        const char* model;
        std::uint16_t product;
        const char* text;
    };
    const Case cases[] = {{"lumen", 0x9102, "Kavira Lumen"}, {"vinta", 0x0100, "Kavira vinta USB"}};
    std::vector<std::uint32_t> readers;
    for (const Case& c : cases) {
        auto reader = control_.Plug(c.model);
        ASSERT_TRUE(reader) << control_.LastError();
        readers.push_back(*reader);
    }
    ASSERT_EQ(WaitForInterfaces(rdrwire::kReaderInterfaceClass, 2).size(), 2u);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.model);
        std::string name = "\\\\.\\rdrwireu0" + std::to_string(i + 1) + "\\vrnx_usb";
        HANDLE raw = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << name << " " << GetLastError();

        Bytes info(1024);
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(raw, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, nullptr, 0, info.data(),
                                    static_cast<DWORD>(info.size()), &got, nullptr));
        auto word = [&info](std::uint32_t at) { return info[at] | info[at + 1] << 8; };
        auto text = [&info, &word](std::uint32_t offsetField) {
            return std::string(reinterpret_cast<const char*>(info.data() + word(offsetField)));
        };
        EXPECT_EQ(word(rdrwire::info::kVendor), 0x4E2B);
        EXPECT_EQ(word(rdrwire::info::kProduct), c.product);
        EXPECT_EQ(text(rdrwire::info::kManufacturerOffset), "VARNOX");
        EXPECT_EQ(text(rdrwire::info::kProductOffset), c.text);

        Bytes write(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + 4);
        Bytes frame = ParseHex(kResynchFrame);
        write.insert(write.end(), frame.begin(), frame.end());
        ASSERT_TRUE(WriteFile(raw, write.data(), static_cast<DWORD>(write.size()), &got, nullptr)) << GetLastError();
        Bytes packet(64);
        std::memcpy(packet.data(), rdrwire::RawChannelGuard, 4);
        ASSERT_TRUE(DeviceIoControl(raw, rdrwire::IOCTL_CCID_INT, packet.data(), 64, packet.data(), 64, &got, nullptr))
            << GetLastError();
        EXPECT_EQ(HexText(std::span(packet).first(4)), "01 00 04 00");
        std::memcpy(packet.data(), rdrwire::RawChannelGuard, 4);
        ASSERT_TRUE(ReadFile(raw, packet.data(), 64, &got, nullptr)) << GetLastError();
        ASSERT_GE(got, frame.size());
        EXPECT_EQ(HexText(std::span(packet).first(7)), kResynchAnswer);
        CloseHandle(raw);
    }
    for (std::uint32_t reader : readers) EXPECT_TRUE(control_.Unplug(reader));
    EXPECT_TRUE(WaitForInterfaces(rdrwire::kReaderInterfaceClass, 0).empty());
}

}  // namespace
}  // namespace sim::usb
