// The driver installers in a root: the virtual COM port pair through the recording stand-in of the
// outside setup program (in its folder, waited for), the USB driver package through the elevated
// start on current systems and as the user on the old ones (the stand-in pre-installs the INF through
// the platform's setup), and whether the USB driver's service is installed.
#include "devcenter/updates/hardware/driver_installers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/root.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/elevated_start.h"
#include "platform/client/processes/process.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DriverInstallersTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "InstallDir", "C:\\Kavira");
        install_ = root() / "c" / "Kavira";
        fs::create_directories(install_);
    }
    void TearDown() override { platform::SetElevatedStarter({}); }

    fs::path install_;
};

TEST_F(DriverInstallersTest, VirtualComPortPairIsInstalledAndRemovedThroughTheSetupProgram) {
    const fs::path folder = install_ / "drivers" / "com0com" / "i32";
    fs::create_directories(folder);
    fs::copy_file(KAVIRA_SETUPC, folder / "setupc");
    EXPECT_EQ(GetVirtualComPortFolder(), "C:\\Kavira\\drivers\\com0com\\i32\\");
    const std::string log = GetVirtualComPortLogPath();
    EXPECT_EQ(log, CEditionDataMgr::GetEditionData().m_strLogDir + "\\com0com_install.log");
    EXPECT_TRUE(InstallVirtualComPort(7));
    EXPECT_TRUE(UninstallVirtualComPort());
    const auto host = platform::MapWindowsPath(log);
    ASSERT_TRUE(host);
    // Each run in the program's folder, and waited for: both commands are in the log, in order.
    const std::string canonical = fs::canonical(folder).string();
    EXPECT_EQ(ReadAll(*host), "folder " + canonical + "\ninstall PortName=COM7 PortName=cardsvc\n"
                              "folder " + canonical + "\nuninstall\n");
    // Without the program nothing is waited for.
    fs::remove(folder / "setupc");
    EXPECT_TRUE(InstallVirtualComPort(8));
}

TEST_F(DriverInstallersTest, UsbDriverPackageStartsTheInstallerElevatedOrAsTheUserOnOldSystems) {
    // Current systems: only through the elevated start, with the package folder as one word.
    EXPECT_FALSE(InstallUsbDriverPackage());  // no consent: refused
    std::vector<std::pair<std::string, std::string>> started;
    platform::SetElevatedStarter([&](const std::string& program, const std::string& line) {
        started.emplace_back(program, line);
        return true;
    });
    EXPECT_TRUE(InstallUsbDriverPackage());
    OpenDeviceManager();
    EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{
                           {"C:\\Kavira\\dpinst.exe", "/PATH \"C:\\Kavira\\drivers\\usb\""},
                           {"devmgmt.msc", ""},
                       }));

    // Windows XP: the installer runs as the user and is not waited for; the stand-in pre-installs the
    // package's INF through the platform's setup functions.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 5);
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 1);
    fs::create_directories(install_ / "drivers" / "usb");
    fs::copy_file(KAVIRA_TEST_INF, install_ / "drivers" / "usb" / "reader.inf");
    fs::copy_file(KAVIRA_DPINST, install_ / "dpinst");
    EXPECT_TRUE(InstallUsbDriverPackage());
    const fs::path preinstalled = root() / "c" / "Windows" / "INF" / "oem0.inf";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(preinstalled) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(preinstalled));
    EXPECT_EQ(ReadAll(preinstalled), ReadAll(KAVIRA_TEST_INF));
    // The installer goes on to update the drivers of present devices through the root's host: it must
    // have ended before the test's root goes, or it starts a host in a root made anew.
    if (const std::uint32_t installer = testing_support::ProcessOfProgram(fs::canonical(install_ / "dpinst"))) {
        EXPECT_TRUE(testing_support::ProcessEndsWithin(installer, std::chrono::seconds(30))) << "the installer ended";
    }
    fs::remove(install_ / "dpinst");
    EXPECT_FALSE(InstallUsbDriverPackage());  // the installer is missing
}

TEST_F(DriverInstallersTest, UsbDriverIsInstalledWhenItsServiceHasAnImagePath) {
    EXPECT_FALSE(IsUsbDriverInstalled());
    registry_values::WriteText(Root::Machine, "SYSTEM\\CurrentControlSet\\services\\rdrwire", "ImagePath",
                               "System32\\drivers\\rdrwire.sys");
    EXPECT_TRUE(IsUsbDriverInstalled());
}

}  // namespace
