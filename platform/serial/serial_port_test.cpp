/*
 * Checks how COM names are parsed, how they map to device paths, and how CSerial opens, reads and
 * writes, using a pseudo-terminal instead of hardware. MakePort links the terminal's near end into
 * the dev folder of the test's temporary root, so CSerial reaches it by its COM name while the
 * test plays the far device through master_. The name and path tests need no terminal, since they
 * compare only returned values.
 */
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"
#include "testing/temp_root.h"

namespace {

class SerialPortTest : public testing_support::TempRootTest {
protected:
    // A terminal pair whose far end is linked where "COMn" is looked for.
    void MakePort(int n) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // The near end cannot be opened until grantpt and unlockpt have both succeeded, so they
        // come before the link is made.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        std::filesystem::create_directories(root() / "dev");
        std::filesystem::create_symlink(::ptsname(master_), root() / "dev" / ("COM" + std::to_string(n)));
    }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
    }
    // -1 means no pair was made, which lets TearDown skip the close in tests that never call
    // MakePort.
    int master_ = -1;
};

TEST(ComPortName, OnlyComNamesHaveNumbers) {
    const struct {
        const char* name;
        int number;
    } cases[] = {{"COM1", 1},   {"\\\\.\\COM12", 12}, {"com3", 3}, {"COM0", 0},
                 {"COM256", 0}, {"LPT1", 0},          {"COM1x", 0}, {"COM", 0}};
    // Zero is the answer for no valid port: COM0, COM256 and COM1x all give it, while letter case
    // and the device prefix make no difference.
    for (const auto& c : cases) EXPECT_EQ(platform::ComPortNumber(c.name), c.number) << c.name;
}

TEST_F(SerialPortTest, PortMapDefaultsToTheRootAndFollowsTheRegistry) {
    EXPECT_EQ(platform::ComPortDevicePath("\\\\.\\COM4"), (root() / "dev" / "COM4").string());
    EXPECT_EQ(platform::ComPortDevicePath("PRN"), "");
    EXPECT_EQ(platform::ComPortDevicePath("\\\\.\\cardsvc"), (root() / "dev" / "cardsvc").string());
    EXPECT_EQ(platform::ComPortDevicePath("CardSvc"), (root() / "dev" / "cardsvc").string());
    EXPECT_EQ(platform::ComPortDevicePath("\\\\.\\cardsvc2"), "");
    platform::ScopedKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, platform::kComPortMapKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.Out(), nullptr),
              ERROR_SUCCESS);
    // Arrays rather than pointers, so that sizeof counts the text with its terminating null.
    const char absolute[] = "/dev/ttyS7";
    const char relative[] = "ports/first";
    RegSetValueExA(key.Get(), "COM4", 0, REG_SZ, reinterpret_cast<const BYTE*>(absolute), sizeof absolute);
    RegSetValueExA(key.Get(), "COM5", 0, REG_SZ, reinterpret_cast<const BYTE*>(relative), sizeof relative);
    // A mapped value that starts with a slash is used as it stands; a relative one is joined to
    // the root.
    EXPECT_EQ(platform::ComPortDevicePath("COM4"), "/dev/ttyS7");
    EXPECT_EQ(platform::ComPortDevicePath("COM5"), (root() / "ports" / "first").string());
}

TEST_F(SerialPortTest, OneOpenerAtATimeAndBytesBothWays) {
    MakePort(2);
    CSerial port;
    EXPECT_EQ(port.Open("COM9"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(port.Open("\\\\.\\COM2", 272, 272, true), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(port.Setup(), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(port.SetupReadTimeouts_NonBlocking(), static_cast<LONG>(ERROR_SUCCESS));
    CSerial second;
    EXPECT_EQ(second.Open("COM2"), static_cast<LONG>(ERROR_ACCESS_DENIED));

    BYTE buffer[16];
    // Starts at a nonzero value so that the check below proves Read stored the zero itself.
    DWORD count = 99;
    EXPECT_EQ(port.Read(buffer, sizeof buffer, &count), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(count, 0u);  // nothing there: at once, no bytes
    const BYTE out[3] = {1, 2, 3};
    ASSERT_EQ(port.Write(out, 3), static_cast<LONG>(ERROR_SUCCESS));
    BYTE far[3] = {};
    ASSERT_EQ(::read(master_, far, 3), 3);
    EXPECT_EQ(far[2], 3);
    ASSERT_EQ(::write(master_, "\x6B\x01", 2), 2);
    ASSERT_EQ(port.Read(buffer, sizeof buffer, &count, 10000), static_cast<LONG>(ERROR_SUCCESS));
    // Two bytes were sent, but a read may return after the first, so only that one is required.
    ASSERT_GE(count, 1u);
    EXPECT_EQ(buffer[0], 0x6B);

    port.Close();
    // The object that was refused earlier can open the port once the first has closed it.
    EXPECT_EQ(second.Open("COM2"), static_cast<LONG>(ERROR_SUCCESS));
}

}  // namespace
