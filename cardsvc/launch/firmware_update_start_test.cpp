// FIRMWARE_UPDATE's start: only a program signed like the service, in folders only trusted users
// change, with the firmware-update switch; the file checked is the file started.
#include "cardsvc/launch/firmware_update_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cardsvc/launch/signer_check.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/trusted_program.h"
#include "testing/cardsvc/launch_fixture.h"
#include "testing/system_users.h"

namespace fs = std::filesystem;

namespace {

class FirmwareUpdateTest : public LaunchTest {
protected:
    FirmwareUpdateOutcome Run(const std::string& exe, const std::string& parameters) {
        return StartFirmwareUpdate(exe, parameters, 4321, debug_);
    }
    CDebugOutputDummy debug_;
};

TEST(FirmwareUpdateParameters, WordsAndQuotes) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(SplitParameters("/FIRMUPDATE  /NOUI"), (Words{"/FIRMUPDATE", "/NOUI"}));
    EXPECT_EQ(SplitParameters("/FILE \"C:\\a b\\fw.bin\" x"), (Words{"/FILE", "C:\\a b\\fw.bin", "x"}));
    EXPECT_EQ(SplitParameters("\"\" a"), (Words{"", "a"}));
    EXPECT_EQ(SplitParameters("   "), Words{});
}

TEST_F(FirmwareUpdateTest, SignedProgramWithTheSwitchAnswersItsExitCode) {
    const std::string program = InstallStandIn(root() / "drive_c" / "kavira", &signer_, 7);
    const FirmwareUpdateOutcome outcome = Run(program, "/FIRMUPDATE \"C:\\a b\\fw.vrnx\" /PORT 52 /NOUI");
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.exitCode, 7u);
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Starts()[0], "uid=" + std::to_string(::getuid()) +
                               " display=no [/FIRMUPDATE] [C:\\a b\\fw.vrnx] [/PORT] [52] [/NOUI]")
        << "an argument vector, the service's user, no display";
}

// The program runs with the service's rights: its line is the firmware update's and nothing else.
// Any other option word would pick another run of the device manager (the first option of its
// table wins: a silent package installation, calling home, the registration of the file type), and
// "/NOADMIN" would have it ask the service again.
TEST_F(FirmwareUpdateTest, OnlyAFirmwareUpdatesLineIsStarted) {
    const std::string program = InstallStandIn(root() / "drive_c" / "kavira", &signer_, 0);
    const char* const accepted[] = {
        "/firmupdate C:\\fw.vrnx",
        "/NOUI /PORT 3 /FIRMUPDATE \"C:\\My Files\\fw.vrnx\"",
    };
    for (const char* line : accepted) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Run(program, line).result, 0u);
    }
    const char* const refused[] = {
        "/TRFAUTO \"C:\\pkg.vrnx\" /FIRMUPDATE C:\\fw.vrnx /NOUI",
        "/CH /RESTART /FIRMUPDATE",
        "/FIRMUPDATE C:\\fw.vrnx /TRFREG /S",
        "/FIRMUPDATE C:\\fw.vrnx /PORT 52 /NOADMIN",
        "/FIRMUPDATE /ZKA",
        "/FIRMUPDATE C:\\fw.vrnx C:\\other.vrnx",
        "/FIRMUPDATE C:\\fw.vrnx /FIRMUPDATE C:\\fw.vrnx",
        "/FIRMUPDATE C:\\fw.vrnx /PORT",
        "/FIRMUPDATE C:\\fw.vrnx /PORT /CH",
        "/FIRMUPDATE C:\\fw.vrnx /PORT -1",
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        const FirmwareUpdateOutcome outcome = Run(program, line);
        EXPECT_EQ(outcome.result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(outcome.exitCode, 0xFFFFFFFFu);
    }
    EXPECT_EQ(Starts().size(), std::size(accepted)) << "only the firmware updates' lines started";
}

TEST_F(FirmwareUpdateTest, RefusedStartsRunNothing) {
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const std::string good = InstallStandIn(root() / "good", &signer_, 3);
    const std::string other = InstallStandIn(root() / "other", &otherSigner_, 3);
    const std::string unsigned_ = InstallStandIn(root() / "unsigned", nullptr, 3);
    // A signed copy in a folder another user owns: that user could have put anything there.
    const std::string foreign = InstallStandIn(root() / "foreign", &signer_, 3);
    ASSERT_EQ(::chown((root() / "foreign").c_str(), users.Uid(0), users.Gid(0)), 0);
    const std::string shared = InstallStandIn(root() / "shared", &signer_, 3);
    ASSERT_EQ(::chmod((root() / "shared").c_str(), 0777), 0);
    const std::string writable = InstallStandIn(root() / "writable", &signer_, 3);
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    ASSERT_EQ(::symlink(good.c_str(), (root() / "link").c_str()), 0);
    struct Case {
        const char* what;
        std::string exe;
        std::string parameters;
        DWORD result;
        DWORD exitCode;
    } cases[] = {
        {"another signer", other, "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"unsigned", unsigned_, "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"missing", (root() / "none").string(), "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"folder of another user", foreign, "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"folder all may write", shared, "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"file all may write", writable, "/FIRMUPDATE", 0, kFirmwareNotSigned},
        // A link at the program's own name would start whatever its maker chose: refused, whatever
        // it points to.
        {"a link to a trusted program", (root() / "link").string(), "/FIRMUPDATE", 0, kFirmwareNotSigned},
        {"no switch", good, "/NOUI", ERROR_INVALID_PARAMETER, 0xFFFFFFFF},
        {"switch inside a word", good, "/FIRMUPDATEX", ERROR_INVALID_PARAMETER, 0xFFFFFFFF},
        {"no parameters", good, "", ERROR_INVALID_PARAMETER, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FirmwareUpdateOutcome outcome = Run(c.exe, c.parameters);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
    }
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(Run(good, "/FIRMUPDATE").exitCode, 3u) << "the program the link points to starts by its own name";
}

TEST_F(FirmwareUpdateTest, TheCheckedFileIsTheStartedOne) {
    const std::string program = InstallStandIn(root() / "c", &signer_, 5);
    std::string why;
    platform::TrustedProgram opened = platform::OpenTrustedProgram(program, why);
    ASSERT_TRUE(opened.fd) << why;
    ASSERT_TRUE(IsSameSigner(opened.path, nullptr, opened.fd.Get()));
    // Replaced at its path after the check: a script that would say so.
    const fs::path swap = root() / "c" / "swap";
    std::ofstream(swap) << "#!/bin/sh\necho replaced >> \"$KAVIRA_RECORD_FILE\"\n";
    ::chmod(swap.c_str(), 0755);
    fs::rename(swap, program);
    EXPECT_FALSE(IsSameSigner(program)) << "the file now at the path is not signed";

    platform::SpawnOptions options;
    options.programFd = opened.fd.Get();
    DWORD pid = 0;
    HANDLE process = platform::SpawnProcess(opened.path, {opened.path, "/FIRMUPDATE"}, &pid, options);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_NE(Starts()[0].find("[/FIRMUPDATE]"), std::string::npos) << Starts()[0];
}

}  // namespace
