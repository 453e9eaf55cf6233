// The installer's driver functions against the root's host: the bus enumerator installed from its
// INF as a new root device (which the next host start makes again), a plugged virtual device
// bound to the virtual reader driver from its INF, a failed update taking its new device off
// again, an INF's files copied into the root's folders (a missing one installing nothing), devices
// removed by identifier and UI number, INF files pre-installed, and another user who changes
// nothing; a package's folder reached through a link, or another user's swapped for one, copies
// nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/registry/registry.h"
#include "platform/setup/setup_api.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"
#include "testing/system_users.h"
#include "testing/log_lines.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::Eventually;

using Callback = void (*)(int, const char*);
constexpr const char* kBusClass = "{D45F7840-6A0C-11D2-B841-00C04FAD5171}";
constexpr const char* kReaderId = "VARNOX PC/SC\\PC/SC Device";
constexpr int kAppearWithin = 30;

void Collect(int level, const char* text) { testing_support::LogLines::Collect(level, text); }
std::string Text() { return testing_support::LogLines::Received().Text(); }
int LevelOf(const std::string& text) { return testing_support::LogLines::Received().LevelOf(text); }

// The present devices that list the identifier (exactly), with their UI numbers.
std::vector<DWORD> Present(const std::string& hardwareId) {
    std::vector<DWORD> numbers;
    HDEVINFO list = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list == INVALID_DEVINFO_HANDLE_VALUE) return numbers;
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(list, i, &data); ++i) {
        char ids[2048] = {};
        DWORD number = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - 2, nullptr))
            continue;
        SetupDiGetDeviceRegistryPropertyA(list, &data, SPDRP_UI_NUMBER, nullptr, reinterpret_cast<BYTE*>(&number),
                                          sizeof number, nullptr);
        for (const char* id = ids; *id != '\0'; id += std::strlen(id) + 1)
            if (hardwareId == id) numbers.push_back(number);
    }
    SetupDiDestroyDeviceInfoList(list);
    return numbers;
}

bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool BusUp() {
    std::vector<std::string> paths;
    return platform::client::ListDeviceInterfaces(kBusClass, paths) == ERROR_SUCCESS && paths.size() == 1;
}

class DeviceSetup : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::LogLines::Received().Clear();
        const fs::path drivers = root() / "c" / "drivers";
        fs::create_directories(drivers);
        fs::copy_file(KAVIRA_BUS_INF, drivers / "kvbusenum.inf");
        fs::copy_file(KAVIRA_READER_INF, drivers / "vrnx_dev.inf");
        // A driver whose binary would come from outside the driver folder.
        std::string stray = ReadText(KAVIRA_READER_INF);
        stray.replace(stray.find("%12%\\vrnx_dev.sys"), 17, "C:\\Temp\\vrnx_dev.sys");
        stray.replace(stray.find(kReaderId), std::strlen(kReaderId), "KAVIRA\\Stray");
        std::ofstream(drivers / "stray.inf") << stray;
        ASSERT_TRUE(library_.IsLoaded());
        update_ = library_.Symbol<int (*)(const char*, const char*, Callback)>("UpdateDriver");
        remove_ = library_.Symbol<int (*)(const char*, int, Callback)>("RemoveDevice");
        oem_ = library_.Symbol<int (*)(const char*)>("SetupOEMInf");
        plug_ = library_.Symbol<int (*)(int, Callback)>("PlugDevice");
        probe_ = library_.Symbol<int (*)(int, int, Callback)>("IsDevicePlugged");
        ASSERT_TRUE(update_ && remove_ && oem_ && plug_ && probe_);
    }
    void TearDown() override {
        std::int32_t status = 0;
        platform::client::SendPnpAction("ROOT\\SYSTEM\\0000", platform::client::PnpAction::Remove, &status);
        std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    static std::string ReadText(const char* path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // The bus enumerator installed as an installer would: a new root device from its INF.
    void InstallBus() {
        testing_support::LogLines::Received().Clear();
        ASSERT_EQ(update_("drivers\\kvbusenum.inf", "root\\kvbusenum", Collect), 1) << Text();
        ASSERT_TRUE(Eventually(BusUp)) << "the bus enumerator did not come up";
    }

    platform::Library library_{"devplug.dll"};
    int (*update_)(const char*, const char*, Callback) = nullptr;
    int (*remove_)(const char*, int, Callback) = nullptr;
    int (*oem_)(const char*) = nullptr;
    int (*plug_)(int, Callback) = nullptr;
    int (*probe_)(int, int, Callback) = nullptr;
};

TEST_F(DeviceSetup, DriversInstalledFromTheirInfFiles) {
    InstallBus();
    const std::string text = Text();
    for (const char* line : {"Updateing Driver\n - INF:    <drivers\\kvbusenum.inf>\n - Pnp ID: <root\\kvbusenum>\n",
                             "CWD: <C:\\>\n", " -> Searching device...\n", " -> Device not found, installing driver\n",
                             " -> Get INF Class...OK\n -> Create device info list...OK\n -> Create device info ...OK\n"
                             " -> Converting device name ...OK\n -> Set device registry properties ...OK\n"
                             " -> Call class installer ...OK\n -> Preinstalling...OK\n -> Update device driver\n"
                             " -> Updateing device driver ...OK\nDriver installed sucessfully !\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(LevelOf("Driver installed sucessfully !"), 1);
    // Exactly one device, kept in the registry; the INF pre-installed; the folder of the process as it was.
    EXPECT_EQ(Present("root\\kvbusenum").size(), 1u);
    EXPECT_TRUE(KeyExists("SYSTEM\\CurrentControlSet\\Enum\\Root\\SYSTEM\\0000"));
    EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Enum\\Root\\SYSTEM\\0001"));
    EXPECT_TRUE(fs::exists(root() / "c" / "Windows" / "INF" / "oem0.inf"));

    // A virtual device whose driver is not installed yet is present but serves nothing; its INF
    // binds it to the virtual reader driver.
    ASSERT_EQ(plug_(84, nullptr), 1);
    ASSERT_TRUE(Eventually([] { return Present(kReaderId) == std::vector<DWORD>{84}; }));
    EXPECT_EQ(probe_(84, -1, nullptr), 0);
    testing_support::LogLines::Received().Clear();
    ASSERT_EQ(update_("C:\\drivers\\vrnx_dev.inf", kReaderId, Collect), 1) << Text();
    EXPECT_NE(Text().find(" -> Found device <VARNOX PC/SC\\PC/SC Device>\n -> Device found, updating driver\n"
                          "Driver updated sucessfully !\n"),
              std::string::npos)
        << Text();
    EXPECT_EQ(probe_(84, kAppearWithin, nullptr), 1);

    // A driver that cannot be installed: the device made for it goes again.
    testing_support::LogLines::Received().Clear();
    EXPECT_EQ(update_("C:\\drivers\\stray.inf", "KAVIRA\\Stray", Collect), 0);
    EXPECT_NE(Text().find(" -> Call class installer ...OK\n"), std::string::npos) << Text();
    EXPECT_NE(Text().find("# ERROR in UpdateDriverForPlugAndPlayDevices ()  <0x000000A1>\n"
                          " -> Call Class Installer...OK\n# ERROR installing device driver. Code: <161>\n"),
              std::string::npos)
        << Text();
    EXPECT_EQ(LevelOf(" -> Call Class Installer...OK"), 0) << "the level stays 0 after the first error";
    EXPECT_TRUE(Present("KAVIRA\\Stray").empty());
    EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Enum\\Root\\SMARTCARDREADER\\0000"));
    EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\vrnx_dev\\Parameters"));

    // Pre-installing: the same INF keeps its name, a missing one fails.
    EXPECT_EQ(oem_("C:\\drivers\\kvbusenum.inf"), 1);
    EXPECT_FALSE(fs::exists(root() / "c" / "Windows" / "INF" / "oem2.inf"));
    EXPECT_EQ(oem_("C:\\drivers\\missing.inf"), 0);

    // The root device comes again when the host starts again (nobody asks it to look at the root).
    ASSERT_TRUE(syshost::StopHost(root()));
    EXPECT_TRUE(Eventually(BusUp)) << "the bus enumerator did not come back";
}

// The bus enumerator from an INF that copies two files from its own folder: the driver into the
// driver folder and a settings file, under another name, into a sub-folder of System32.
TEST_F(DeviceSetup, AnInfCopiesItsFilesIntoTheRootsFolders) {
    const fs::path package = root() / "c" / "drivers" / "bus";
    fs::create_directories(package);
    std::ofstream(package / "copying.inf") << "[Version]\nSignature = \"$Windows NT$\"\nClass = System\n"
                                              "ClassGuid = {4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                                              "[Manufacturer]\nVARNOX = Models\n"
                                              "[Models]\nBus = bus_Install, root\\kvbusenum\n"
                                              "[bus_Install.NT]\nCopyFiles = bus_Driver, bus_Settings\n"
                                              "[bus_Driver]\nkvbusenum.sys\n"
                                              "[bus_Settings]\nkvbusenum.cfg, settings.cfg\n"
                                              "[bus_Install.NT.Services]\nAddService = kvbusenum, 2, bus_Service\n"
                                              "[bus_Service]\nServiceType = 1\nServiceBinary = %12%\\kvbusenum.sys\n"
                                              "[DestinationDirs]\nbus_Driver = 12\nbus_Settings = 11, kavira\n";
    std::ofstream(package / "kvbusenum.sys", std::ios::binary) << std::string("driver\0image", 12);
    auto copied = [](const char* windowsPath) -> std::string {
        auto path = platform::MapWindowsPath(windowsPath);
        return path && fs::exists(*path) ? ReadText(path->c_str()) : "(missing)";
    };

    // A source file missing: the install fails with setup's error, and nothing of it stays.
    testing_support::LogLines::Received().Clear();
    EXPECT_EQ(update_("C:\\drivers\\bus\\copying.inf", "root\\kvbusenum", Collect), 0);
    EXPECT_NE(Text().find("# ERROR in UpdateDriverForPlugAndPlayDevices ()  <0x00000002>\n"), std::string::npos)
        << Text();
    EXPECT_TRUE(Present("root\\kvbusenum").empty());
    EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\kvbusenum"));
    EXPECT_EQ(copied("C:\\Windows\\System32\\drivers\\kvbusenum.sys"), "(missing)");

    std::ofstream(package / "settings.cfg") << "[bus]\nports=84\n";
    testing_support::LogLines::Received().Clear();
    ASSERT_EQ(update_("C:\\drivers\\bus\\copying.inf", "root\\kvbusenum", Collect), 1) << Text();
    EXPECT_TRUE(Eventually(BusUp)) << "the bus enumerator did not come up";
    EXPECT_EQ(copied("C:\\Windows\\System32\\drivers\\kvbusenum.sys"), std::string("driver\0image", 12));
    EXPECT_EQ(copied("C:\\Windows\\System32\\kavira\\kvbusenum.cfg"), "[bus]\nports=84\n");
    struct stat info {};
    ASSERT_EQ(::lstat(platform::MapWindowsPath("C:\\Windows\\System32\\kavira\\kvbusenum.cfg")->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// The INF of AnInfCopiesItsFilesIntoTheRootsFolders cut to its driver file alone.
constexpr const char* kOneFileInf = "[Version]\nSignature = \"$Windows NT$\"\nClass = System\n"
                                    "ClassGuid = {4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                                    "[Manufacturer]\nVARNOX = Models\n"
                                    "[Models]\nBus = bus_Install, root\\kvbusenum\n"
                                    "[bus_Install.NT]\nCopyFiles = bus_Driver\n"
                                    "[bus_Driver]\nkvbusenum.sys\n"
                                    "[bus_Install.NT.Services]\nAddService = kvbusenum, 2, bus_Service\n"
                                    "[bus_Service]\nServiceType = 1\nServiceBinary = %12%\\kvbusenum.sys\n"
                                    "[DestinationDirs]\nbus_Driver = 12\n";

std::string Copied(const char* windowsPath) {
    auto path = platform::MapWindowsPath(windowsPath);
    std::ifstream file(path ? path->c_str() : "", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A package whose folder is reached through a link, even one that stays inside the root, installs
// nothing: its files are read only from the folder itself, never from where a link leads.
TEST_F(DeviceSetup, AnInfsFolderReachedThroughALinkInstallsNothing) {
    InstallBus();
    const fs::path package = root() / "c" / "packages" / "bus";
    fs::create_directories(package);
    std::ofstream(package / "bus.inf") << kOneFileInf;
    std::ofstream(package / "kvbusenum.sys", std::ios::binary) << "the package's driver";
    fs::create_directory_symlink("packages/bus", root() / "c" / "alias");
    for (const char* inf : {"C:\\alias\\bus.inf", "C:\\ALIAS\\bus.inf"}) {
        EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "root\\kvbusenum", inf, 0, nullptr)) << inf;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << inf;
        char copied[260] = {};
        EXPECT_FALSE(SetupCopyOEMInfA(inf, nullptr, SPOST_PATH, 0, copied, sizeof copied, nullptr, nullptr)) << inf;
    }
    EXPECT_EQ(Copied("C:\\Windows\\System32\\drivers\\kvbusenum.sys"), "");
    // The folder itself, in another case than its name: installed.
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "root\\kvbusenum", "C:\\Packages\\BUS\\BUS.INF", 0, nullptr))
        << GetLastError();
    EXPECT_EQ(Copied("C:\\Windows\\System32\\drivers\\kvbusenum.sys"), "the package's driver");
}

// A privileged user installs a driver package from a folder another user B made in a shared root,
// while B exchanges that folder with a link to the user's private folder outside the root: none of
// the user's private files is ever copied into the root (where every user may read it), and B's
// folder is refused outright.
TEST_F(DeviceSetup, AnotherUsersPackageFolderSwappedForALinkCopiesNothingOfTheInstallers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 01777), 0);
    InstallBus();
    // The installer's private folder, beside the root, with files of the package's names.
    const fs::path secret = root().string() + "-private";
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{secret};
    fs::create_directory(secret);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    const std::string secretText = "the installer's private file";
    std::ofstream(secret / "kvbusenum.sys", std::ios::binary) << secretText;
    std::ofstream(secret / "bus.inf") << kOneFileInf;
    // B's drive folder with his package and, beside it, his link to the private folder.
    const fs::path drive = root() / "d";
    fs::create_directories(drive / "pkg");
    std::ofstream(drive / "pkg" / "bus.inf") << kOneFileInf;
    std::ofstream(drive / "pkg" / "kvbusenum.sys", std::ios::binary) << "B's driver";
    fs::create_directory_symlink(secret, drive / "swap");
    for (const auto& entry : fs::recursive_directory_iterator(drive))
        ASSERT_EQ(::lchown(entry.path().c_str(), users.Uid(0), users.Gid(0)), 0);
    ASSERT_EQ(::chown(drive.c_str(), users.Uid(0), users.Gid(0)), 0);

    // B exchanges the two names as fast as he can, for at most two minutes.
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setgid(users.Gid(0)) != 0 || ::setuid(users.Uid(0)) != 0) ::_exit(90);
        const std::string pkg = (drive / "pkg").string(), swap = (drive / "swap").string();
        const time_t end = ::time(nullptr) + 120;
        while (::time(nullptr) < end)
            for (int i = 0; i < 1000; ++i) ::renameat2(AT_FDCWD, pkg.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        ::_exit(0);
    }
    struct Stop {
        pid_t pid;
        void Now() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = 0;
        }
        ~Stop() { Now(); }
    } stop{swapper};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int installs = 0, copied = 0;
    for (; installs < 400 && std::chrono::steady_clock::now() < deadline; ++installs) {
        copied += UpdateDriverForPlugAndPlayDevicesA(nullptr, "root\\kvbusenum", "D:\\pkg\\bus.inf", 0, nullptr) ? 1 : 0;
        ASSERT_NE(Copied("C:\\Windows\\System32\\drivers\\kvbusenum.sys"), secretText)
            << "the private file was copied into the root after " << installs + 1 << " installs";
    }
    stop.Now();
    EXPECT_EQ(copied, 0) << "B's folder was used, " << copied << " of " << installs << " installs";
    // With B's own folder in place, unswapped: refused all the same.
    if (fs::is_symlink(drive / "pkg")) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (drive / "pkg").c_str(), AT_FDCWD, (drive / "swap").c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "root\\kvbusenum", "D:\\pkg\\bus.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(DeviceSetup, DevicesRemovedByIdentifierAndUiNumber) {
    InstallBus();
    for (int port : {84, 85, 86}) ASSERT_EQ(plug_(port, nullptr), 1);
    // A device is listed with its UI number, never before it is known.
    ASSERT_TRUE(Eventually([] {
        const std::vector<DWORD> present = Present(kReaderId);
        EXPECT_EQ(std::count(present.begin(), present.end(), 0u), 0) << "a device listed without its UI number";
        return present.size() == 3;
    }));
    struct Case {
        const char* what;
        const char* id;
        int serial;
        int result;
        std::vector<std::string> lines;
        std::size_t left;
    } cases[] = {
        {"a UI number nobody has", kReaderId, 99, 0,
         {" - SerialNo: 99\n", " -> Checking Serial - device: <84> request: <00000063>....Skipping\n",
          " -> Checking Serial - device: <86> request: <00000063>....Skipping\n",
          "# ERROR Can't find the device to remove\n# ERROR removing device!\n"},
         3},
        {"an identifier differing in case", "varnox pc/sc\\pc/sc device", -1, 0,
         {"# ERROR Can't find the device to remove\n"}, 3},
        {"one UI number", kReaderId, 85, 1,
         {" -> Checking Serial - device: <85> request: <00000055>....OK\nDevice sucessfully removed!\n",
          "1 devices removed!\nDevice sucessfully removed!\n"},
         2},
        {"every device of the identifier", kReaderId, -1, 1,
         {" - SerialNo: -1\n", "request: <FFFFFFFF>....OK\n", "2 devices removed!\n"}, 0},
    };
    for (const auto& c : cases) {
        testing_support::LogLines::Received().Clear();
        EXPECT_EQ(remove_(c.id, c.serial, Collect), c.result) << c.what;
        for (const auto& line : c.lines) EXPECT_NE(Text().find(line), std::string::npos) << c.what << ": " << line << Text();
        EXPECT_EQ(Text().find(" -> Checking device <"), std::string::npos) << "monitor only";
        EXPECT_EQ(LevelOf("RemoveDevice:"), 1) << c.what;
        EXPECT_EQ(LevelOf(c.result ? "Device sucessfully removed!" : "# ERROR removing device!"), c.result) << c.what;
        EXPECT_EQ(Present(kReaderId).size(), c.left) << c.what;
    }
}

TEST_F(DeviceSetup, AnotherUserChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    InstallBus();
    ASSERT_EQ(plug_(84, nullptr), 1);
    ASSERT_TRUE(Eventually([] { return Present(kReaderId).size() == 1; }));
    fs::copy_file(KAVIRA_CERTIFICATE, root() / "c" / "drivers" / "signer.p7b");
    const std::string uid = std::to_string(users.Uid(0));
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"a new root device", {"update", "C:\\drivers\\vrnx_dev.inf", "KAVIRA\\Other"}},
        {"a driver bound", {"update", "C:\\drivers\\vrnx_dev.inf", kReaderId}},
        {"a device removed", {"remove", kReaderId, "-1"}},
        {"a root device removed", {"remove", "root\\kvbusenum", "-1"}},
        {"a certificate added", {"cert", "C:\\drivers\\signer.p7b", "Root", "1"}},
        {"an INF pre-installed", {"oem", "C:\\drivers\\vrnx_dev.inf"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--as-uid", uid};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess worker("devplug_worker", args);
        EXPECT_EQ(worker.Wait(), 0u) << c.what;
    }
    EXPECT_EQ(Present(kReaderId), std::vector<DWORD>{84});
    EXPECT_EQ(Present("root\\kvbusenum").size(), 1u);
    EXPECT_TRUE(Present("KAVIRA\\Other").empty());
    EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Enum\\VARNOX PC/SC\\PC/SC Device"));
    EXPECT_FALSE(KeyExists("SOFTWARE\\Microsoft\\SystemCertificates\\Root"));
    EXPECT_FALSE(fs::exists(root() / "c" / "Windows" / "INF" / "oem1.inf"));
}

}  // namespace
