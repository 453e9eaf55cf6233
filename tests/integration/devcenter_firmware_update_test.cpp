// The firmware update of a simulated vinta served by the PC/SC service installed in a root: the
// package's image goes through the reader's loader with the service suspended around it; the
// reader restarts (the simulator's clock moved on by the test) and the service reports the new
// version. A foreign signature, a package without the reader's key, a reader held by a CT-API
// program and a reader unplugged in the middle end with their codes, the version unchanged and the
// service resumed. "/FIRMUPDATE ... /NOADMIN" goes through the service's FIRMWARE_UPDATE, which starts
// the signed device manager for it. A pinpad of the TPX platform takes its firmware file through the
// reader library's FwTPx the same way. The update's own waits go by a test clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "devcenter/updates/hardware/hw_update_errors.h"
#include "platform/base/console_user.h"
#include "platform/base/root.h"
#include "platform/ui/message_box.h"
#include "testing/child_process.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/devcenter/firmware_update_fixture.h"
#include "testing/fake_clock.h"
#include "testing/firmware/firmware_package.h"
#include "testing/served_vinta.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using firmware_testing::AnsweringUpdate;
using firmware_testing::FirmwareUpdateTest;
using firmware_testing::ReadText;

TEST_F(FirmwareUpdateTest, TrfAutoMovesTheVintaToTheNewVersion) {
    testing_firmware::HardwarePackageSpec spec;
    spec.imageSize = 70000;  // past 64 KB: the later pieces carry their offset in an object
    const std::string package = Package(spec);
    ASSERT_EQ(CReaderPortMgr::GetPortOfReader(reader_), 52);
    // The demo shows these lines.
    std::printf("firmware before: %s (the service's VERSION_FIRMWARE of the vinta on port 52)\n", "3.4.12");
    std::printf("update: devcenter /TRFAUTO \"%s\" /PORT 52 (a signed %zu-byte image through the reader's loader)\n",
                package.c_str(), spec.imageSize);
    {
        testing_support::FakeClock clock;
        CKaviraStatusMonitorApp app;
        ASSERT_EQ(app.RunWithCommandLine("/TRFAUTO \"" + package + "\" /PORT 52"), 0) << UpdateLog();
    }
    const std::string log = UpdateLog();
    for (const char* line : {"Firmware Aktualisierung - Start", "CTAPI DLL: <rdrlink32.dll>", "KeyInfo: 02 03",
                             "AuthenticateBinaryToCt () - Need Reset: <1>", "CloseCtAndWait - STOP <0>",
                             "Firmware Aktualisierung - Stop (1)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    ExpectSuspendedAndResumed();
    ExpectRestartingAndAdvance();
    ASSERT_EQ(WaitForReader("3.4.13"), reader_) << vinta_.ServiceLog();
    std::printf("firmware after: %s (the reader restarted with the new image)\n", "3.4.13");
}

TEST_F(FirmwareUpdateTest, AForeignSignatureEndsWith10251AndTheVersionStays) {
    testing_firmware::HardwarePackageSpec spec;
    spec.records[0].valid = false;
    EXPECT_EQ(Update(Package(spec)), kErrHwNotAuthenticated);
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (0)"), std::string::npos);
    ExpectSuspendedAndResumed();
    ExpectUsableWithOldVersion();
}

TEST_F(FirmwareUpdateTest, APackageWithoutTheReadersKeyEndsWith10254) {
    testing_firmware::HardwarePackageSpec spec;
    spec.records[0].keyId[0] = 0x01;
    spec.records[0].keyId[1] = 0x02;  // the pinpad's key
    EXPECT_EQ(Update(Package(spec)), kErrHwNoSignatureRecord);
    ExpectSuspendedAndResumed();
    ExpectUsableWithOldVersion();
}

TEST_F(FirmwareUpdateTest, AReaderHeldByACtApiProgramEndsWith10235WhenTheUserCancels) {
    // A CT-API program of its own process takes the reader (the service hands it over) and keeps it.
    ASSERT_TRUE(vinta_.Sim().Control().InsertCard(sim_, "processor"));
    const fs::path hold = root() / "hold";
    testing_support::ChildProcess holder("rdrlink_session_helper",
                                         {"session", std::to_string(CReaderPortMgr::GetPortOfReader(reader_)),
                                          std::to_string(sim_), hold.string(), (root() / "holder.log").string()});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(hold.string() + ".open") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(hold.string() + ".open")) << ReadText(root() / "holder.log");
    AnsweringUpdate update;
    update.answer = IDCANCEL;
    EXPECT_EQ(Update(Package({}), update), kErrHwAccessCancelled) << UpdateLog();
    ASSERT_EQ(update.boxes.size(), 2u);  // the holder named, then the failure
    EXPECT_NE(update.boxes[0].find("-22"), std::string::npos) << update.boxes[0];
    ExpectSuspendedAndResumed();
    std::ofstream(hold.string() + ".release") << "go\n";
    EXPECT_EQ(holder.Wait(120000), 0u) << ReadText(root() / "holder.log");
    ExpectUsableWithOldVersion();
}

TEST_F(FirmwareUpdateTest, AReaderUnpluggedInTheMiddleEndsWithACodeAndIsUsableAfterAReplug) {
    // The reader leaves the bus with the first image piece.
    ASSERT_TRUE(vinta_.Sim().Control().ScriptFault(sim_, "unplug-during-command"));
    testing_firmware::HardwarePackageSpec spec;
    const int code = Update(Package(spec));
    EXPECT_NE(code, 0);
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (0)"), std::string::npos);
    ExpectSuspendedAndResumed();
    ASSERT_TRUE(vinta_.Sim().Control().Plug("vinta"));
    EXPECT_NE(WaitForReader("3.4.12"), eReaderTypeNone) << vinta_.ServiceLog();
}

TEST_F(FirmwareUpdateTest, AnUpdaterKilledInTheMiddleLeavesTheReaderToTheService) {
    // The device manager updates the reader in a process of its own and is killed once the service
    // has given the reader up; the service takes it back by itself and serves the card again.
    ASSERT_TRUE(vinta_.Sim().Control().InsertCard(sim_, "processor"));
    testing_firmware::HardwarePackageSpec spec;
    spec.imageSize = 400 * 1024;
    const std::string package = Package(spec);
    testing_support::ChildProcess updater(KAVIRA_DEVCENTER, {"/TRFAUTO", package, "/PORT", "52"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Killed once it is writing the image.
    while (UpdateLog().find("KeyInfo:") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(UpdateLog().find("KeyInfo:"), std::string::npos) << UpdateLog();
    ASSERT_NE(InfoLog().find("CT_INFO (CT_SUSPEND / "), std::string::npos);
    updater.Kill();
    // The service lifts the suspension of the dead process by itself (no CT_RESUME came).
    const auto lifted = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (vinta_.ServiceLog(200000).find("has ended without CT_RESUME: resumed") == std::string::npos &&
           std::chrono::steady_clock::now() < lifted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(vinta_.ServiceLog(200000).find("has ended without CT_RESUME: resumed"), std::string::npos);
    EXPECT_EQ(InfoLog().find("CT_INFO (CT_RESUME / "), std::string::npos);
    // The reader was left in its loader in the middle of an image: after a replug it serves again.
    ASSERT_TRUE(vinta_.Sim().Control().Unplug(sim_));
    const auto again = vinta_.Sim().Control().Plug("vinta");
    ASSERT_TRUE(again);
    ASSERT_TRUE(vinta_.Sim().Control().InsertCard(*again, "processor"));
    EXPECT_TRUE(vinta_.Connect()) << vinta_.Error();
}

// The device manager's test-clock build, signed with the build's signer, installed as `folder`'s
// device manager, so that the update's fixed wait for the reader's restart passes at once.
fs::path InstallTestClockDeviceManager(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "devcenter";
    for (const char* suffix : {"", ".sig"})
        fs::copy_file(std::string(KAVIRA_DEVCENTER_ON_TEST_CLOCK) + suffix, program.string() + suffix,
                      fs::copy_options::overwrite_existing);
    return program;
}

// How often the service's log says it started a program.
std::size_t StartsIn(const std::string& log) {
    std::size_t count = 0;
    for (auto at = log.find("Process started!"); at != std::string::npos;
         at = log.find("Process started!", at + 1))
        ++count;
    return count;
}

TEST_F(FirmwareUpdateTest, FirmUpdateWithoutAdminRightsGoesThroughTheServiceToTheSignedDeviceManager) {
    // "/FIRMUPDATE <package> /PORT 52 /NOADMIN": the device manager asks the service (FIRMWARE_UPDATE),
    // which checks that the program is the installation's device manager, signed like itself, and
    // starts it with /NOUI on its own copy of the package; that run updates the reader and its exit
    // code becomes the first run's.
    const std::string package = Package({});
    const fs::path program =
        InstallTestClockDeviceManager(*platform::MapWindowsPath(std::string(platform::kInstallFolder)));
    testing_support::ChildProcess manager(program.string(), {"/FIRMUPDATE", package, "/PORT", "52", "/NOADMIN"});
    ASSERT_TRUE(manager.Started());
    EXPECT_EQ(manager.Wait(120000), 0u) << UpdateLog() << InfoLog();
    // The service's own log has the start, its check and the program's end.
    const std::string service = vinta_.Service().Log("PC-SC Service", 1 << 22);
    for (const char* line : {"Start FirmwareUpdate for NonAdmin", "/FIRMUPDATE C:\\fw.vrnx /PORT 52 /NOUI",
                             "Signature OK", "Package: ", "Process started!", "Porocess ExitCode:0"})
        EXPECT_NE(service.find(line), std::string::npos) << line << "\n" << service;
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (1)"), std::string::npos) << UpdateLog();
    // The log names the versions of the device manager that ran and of the CT-API library.
    EXPECT_TRUE(std::regex_search(UpdateLog(), std::regex("# Kavira Ger\xE4temanager Version: [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                          "[^\n]*# ctcore32\\.dll Version: [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << UpdateLog();
    ExpectSuspendedAndResumed();
    ExpectRestartingAndAdvance();
    EXPECT_EQ(WaitForReader("3.4.13"), reader_) << vinta_.ServiceLog();
}

// The console user, without administrator rights, updates his reader through the service: the
// service runs its own updater only (not another signed program the caller names) and only on a
// package the console user may read himself.
TEST_F(FirmwareUpdateTest, TheConsoleUserHasOnlyTheSuitesUpdaterRunOnAPackageHeMayRead) {
    testing_support::SystemUsers users(1);
    if (!users.Ok()) GTEST_SKIP() << "no second local user can be made here";
    const std::string console = std::to_string(users.Uid(0));
    {
        std::ofstream(root() / platform::kConsoleUidFile) << console << "\n";
        ::chmod((root() / platform::kConsoleUidFile).c_str(), 0644);
    }
    const std::string package = Package({});
    const fs::path install = *platform::MapWindowsPath(std::string(platform::kInstallFolder));
    const fs::path updater = InstallTestClockDeviceManager(install);
    // Another program signed like the service, in a folder only root may change.
    const fs::path other = InstallTestClockDeviceManager(install.parent_path() / "Other");
    // The console user reaches the programs and the package.
    for (fs::path p = install.parent_path() / "Other"; p != root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    for (fs::path p = install; p != root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    const fs::path packageFile = *platform::MapWindowsPath(package);
    auto run = [&](const fs::path& program) {
        testing_support::ChildProcess manager(
            program.string(), {"--as-uid", console, "/FIRMUPDATE", package, "/PORT", "52", "/NOADMIN"});
        EXPECT_TRUE(manager.Started());
        return manager.Wait(120000);
    };
    auto serviceLog = [&] { return vinta_.Service().Log("PC-SC Service", 1 << 22); };

    // Another signed program of the suite, named by the caller (his own program): nothing runs.
    ::chmod(packageFile.c_str(), 0644);
    // (A process's exit code keeps its low byte here.)
    EXPECT_EQ(run(other), 10955u & 0xFFu) << serviceLog();
    EXPECT_NE(serviceLog().find("is not the firmware updater"), std::string::npos) << serviceLog();
    EXPECT_EQ(StartsIn(serviceLog()), 0u) << serviceLog();

    // A package only root may read: refused, nothing runs.
    ::chmod(packageFile.c_str(), 0600);
    // The service refuses the request (ERROR_ACCESS_DENIED): the device manager's request failed, 1015.
    EXPECT_EQ(run(updater), 1015u & 0xFFu) << serviceLog();
    EXPECT_NE(serviceLog().find("may not be read by uid " + console), std::string::npos) << serviceLog();
    EXPECT_EQ(StartsIn(serviceLog()), 0u) << serviceLog();
    EXPECT_EQ(WaitForReader("3.4.12"), reader_) << "the reader keeps its firmware";

    // His own readable package with the suite's updater: the reader is updated.
    ::chmod(packageFile.c_str(), 0644);
    EXPECT_EQ(run(updater), 0u) << UpdateLog() << serviceLog();
    EXPECT_EQ(StartsIn(serviceLog()), 1u) << serviceLog();
    EXPECT_NE(serviceLog().find("Caller uid: " + console), std::string::npos) << serviceLog();
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (1)"), std::string::npos) << UpdateLog();
    ExpectSuspendedAndResumed();
    ExpectRestartingAndAdvance();
    EXPECT_EQ(WaitForReader("3.4.13"), reader_) << vinta_.ServiceLog();
}

// A pinpad of the TPX platform: LOAD goes through the reader library's FwTPx and the platform
// library's update to the reader's firmware store.
class TpxFirmwareUpdateTest : public FirmwareUpdateTest {
protected:
    TpxFirmwareUpdateTest() : FirmwareUpdateTest("tpx", "4.1.2") {}

    static testing_firmware::HardwarePackageSpec TpxPackage() {
        testing_firmware::HardwarePackageSpec spec;
        spec.fromVersion = "4.1.2";
        spec.toVersion = "4.1.3";
        spec.imageSize = 20000;
        spec.tpxFile = true;
        return spec;
    }
};

TEST_F(TpxFirmwareUpdateTest, TrfAutoMovesThePinPadToTheNewVersion) {
    const std::string package = Package(TpxPackage(), "tpx.vrnx");
    const std::string port = std::to_string(CReaderPortMgr::GetPortOfReader(reader_));
    {
        testing_support::FakeClock clock;
        CKaviraStatusMonitorApp app;
        ASSERT_EQ(app.RunWithCommandLine("/TRFAUTO \"" + package + "\" /PORT " + port), 0) << UpdateLog();
    }
    const std::string log = UpdateLog();
    for (const char* line : {"CTAPI DLL: <rdrlink32.dll>", "# Load File CCID", " * Dateiname: <firmware.bin>",
                             "Firmware Aktualisierung - Stop (1)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    ExpectSuspendedAndResumed();
    ExpectRestartingAndAdvance();
    ASSERT_EQ(WaitForReader("4.1.3"), reader_) << vinta_.ServiceLog();
}

TEST_F(TpxFirmwareUpdateTest, AForeignSignatureEndsWith10240AndTheVersionStays) {
    testing_firmware::HardwarePackageSpec spec = TpxPackage();
    spec.records[0].valid = false;
    EXPECT_EQ(Update(Package(spec)), kErrHwFirmwareFunctionFailed);
    // The first value is the platform's update result: the reader's check of the signature failed.
    EXPECT_NE(UpdateLog().find("ID:<10240> INFO:<FwTPx> <5>"), std::string::npos) << UpdateLog();
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (0)"), std::string::npos);
    ExpectSuspendedAndResumed();
    ExpectUsableWithOldVersion();
}

}  // namespace
