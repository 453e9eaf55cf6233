// FIRMWARE_UPDATE's start: only a program signed like the service, in folders only trusted users
// change, with the firmware-update switch; the file checked is the file started.
#include "cardsvc/launch/firmware_update_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "cardsvc/launch/caller_file.h"
#include "cardsvc/launch/signer_check.h"
#include "platform/base/root.h"
#include "platform/base/special_folder.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/trusted_program.h"
#include "testing/cardsvc/launch_fixture.h"
#include "testing/system_users.h"

namespace fs = std::filesystem;

namespace {

class FirmwareUpdateTest : public LaunchTest {
protected:
    // The program as the suite's updater, named so by the caller.
    FirmwareUpdateOutcome Run(const std::string& exe, const std::string& parameters) {
        return StartFirmwareUpdate(exe, exe, parameters, ::getuid(), debug_);
    }
    CDebugOutputDummy debug_;
};

TEST(FirmwareUpdateParameters, WordsAndQuotes) {
    using Words = std::vector<std::string>;
    // Two blanks in a row separate like one and leave no empty word between them.
    EXPECT_EQ(SplitParameters("/FIRMUPDATE  /NOUI"), (Words{"/FIRMUPDATE", "/NOUI"}));
    // The quotes are dropped and the backslashes stay as they are: \"C:\a b\fw.bin\" in the text
    // becomes the single word C:\a b\fw.bin.
    EXPECT_EQ(SplitParameters("/FILE \"C:\\a b\\fw.bin\" x"), (Words{"/FILE", "C:\\a b\\fw.bin", "x"}));
    // A quoted empty text is a word of its own, unlike the blanks of the next case, which give
    // none.
    EXPECT_EQ(SplitParameters("\"\" a"), (Words{"", "a"}));
    EXPECT_EQ(SplitParameters("   "), Words{});
}

TEST_F(FirmwareUpdateTest, SignedProgramWithTheSwitchAnswersItsExitCode) {
    const std::string program = InstallStandIn(root() / "drive_c" / "kavira", &signer_, 7);
    const FirmwareUpdateOutcome outcome = Run(program, "/FIRMUPDATE \"C:\\a b\\fw.vrnx\" /PORT 52 /NOUI");
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.exitCode, 7u);
    // Asserted, not merely expected, because Starts()[0] is read below and must exist.
    ASSERT_EQ(Starts().size(), 1u);
    // The package (missing here) is named by a path of the service's own, with its file name.
    const std::regex line(
        "uid=" + std::to_string(::getuid()) +
        " display=no \\[/FIRMUPDATE\\] \\[C:\\\\[^\\]]*\\\\firmware-[^\\]\\\\]*\\\\fw\\.vrnx\\] "
        "\\[/PORT\\] \\[52\\] \\[/NOUI\\]");
    // The whole recorded line has to match, so an added argument or another order fails too. The
    // package needs a folder beginning with "firmware-" right above fw.vrnx, which the caller's
    // own C:\a b\fw.vrnx does not have.
    EXPECT_TRUE(std::regex_match(Starts()[0], line))
        << Starts()[0] << ": an argument vector, the service's user, no display";
}

// The program runs with the service's rights: its line is the firmware update's and nothing else.
// Any other option word would pick another run of the device manager (the first option of its
// table wins: a silent package installation, calling home, the registration of the file type), and
// "/NOADMIN" would have it ask the service again.
TEST_F(FirmwareUpdateTest, OnlyAFirmwareUpdatesLineIsStarted) {
    const std::string program = InstallStandIn(root() / "drive_c" / "kavira", &signer_, 0);
    // Case and order do not matter, and a quoted package path may hold a blank.
    const char* const accepted[] = {
        "/firmupdate C:\\fw.vrnx",
        "/NOUI /PORT 3 /FIRMUPDATE \"C:\\My Files\\fw.vrnx\"",
    };
    for (const char* line : accepted) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Run(program, line).result, 0u);
    }
    // The lines hold option words of other runs, a second package, the switch given twice, and
    // "/PORT" followed by nothing, by an option or by a negative number. Each has "/FIRMUPDATE" in
    // it, so the presence of the switch alone must not be enough.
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
        // The untouched default of the outcome: no program ran that could have given an exit code.
        EXPECT_EQ(outcome.exitCode, 0xFFFFFFFFu);
    }
    // The record grows over both loops, so two accepted lines must leave exactly two starts; a
    // third would come from a refused line.
    EXPECT_EQ(Starts().size(), std::size(accepted)) << "only the firmware updates' lines started";
}

// Refusals come in two forms: a program that may not run gives result 0 with exit code 10955, a
// wrong line gives result 87 with the exit code left at its default.
TEST_F(FirmwareUpdateTest, RefusedStartsRunNothing) {
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const std::string good = InstallStandIn(root() / "good", &signer_, 3);
    const std::string other = InstallStandIn(root() / "other", &otherSigner_, 3);
    const std::string unsigned_ = InstallStandIn(root() / "unsigned", nullptr, 3);
    // A signed copy in a folder another user owns: that user could have put anything there.
    const std::string foreign = InstallStandIn(root() / "foreign", &signer_, 3);
    // The program and its signature stay as installed; only the owner of the folder differs from
    // the good case, so the refusal can come from nothing else.
    ASSERT_EQ(::chown((root() / "foreign").c_str(), users.Uid(0), users.Gid(0)), 0);
    const std::string shared = InstallStandIn(root() / "shared", &signer_, 3);
    // Again a valid signature, this time in a folder where any user could exchange the file.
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
    // Has to come before the last start below, which adds an entry. That start also shows that
    // "/FIRMUPDATE" without a package passes as a line, so the 10955 cases above failed on their
    // program and not on their parameters.
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(Run(good, "/FIRMUPDATE").exitCode, 3u) << "the program the link points to starts by its own name";
}

// Walks through open, check, replacement and start by hand, to show that the descriptor, not the
// path, ties the check to the start.
TEST_F(FirmwareUpdateTest, TheCheckedFileIsTheStartedOne) {
    const std::string program = InstallStandIn(root() / "c", &signer_, 5);
    std::string why;
    platform::TrustedProgram opened = platform::OpenTrustedProgram(program, why);
    ASSERT_TRUE(opened.fd) << why;
    // The signature is checked on the bytes behind the descriptor that the start uses further
    // down.
    ASSERT_TRUE(IsSameSigner(opened.path, nullptr, opened.fd.Get()));
    // Replaced at its path after the check: a script that would say so.
    const fs::path swap = root() / "c" / "swap";
    std::ofstream(swap) << "#!/bin/sh\necho replaced >> \"$KAVIRA_RECORD_FILE\"\n";
    ::chmod(swap.c_str(), 0755);
    // The rename gives the name to a new file, while the old one lives on as long as the
    // descriptor is open. Writing into the program in place would have changed the opened file as
    // well and proved nothing.
    fs::rename(swap, program);
    EXPECT_FALSE(IsSameSigner(program)) << "the file now at the path is not signed";

    platform::SpawnOptions options;
    // The path now leads to the script, so without the descriptor the start would pick the
    // replacement.
    options.programFd = opened.fd.Get();
    DWORD pid = 0;
    HANDLE process = platform::SpawnProcess(opened.path, {opened.path, "/FIRMUPDATE"}, &pid, options);
    ASSERT_NE(process, nullptr);
    // The record is read only after the process has ended, since its entry may not be written
    // before that.
    ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
    ASSERT_EQ(Starts().size(), 1u);
    // The script would record the word "replaced" and none of its arguments, so the switch in the
    // entry identifies the checked program.
    EXPECT_NE(Starts()[0].find("[/FIRMUPDATE]"), std::string::npos) << Starts()[0];
}

// The caller chooses neither the program nor a file he may not read: the updater is the suite's one,
// and the package is read with the caller's rights.
TEST_F(FirmwareUpdateTest, OnlyTheUpdaterRunsAndOnlyOnAPackageTheCallerMayRead) {
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const std::uint32_t caller = users.Uid(0);
    const fs::path install = root() / "c" / "Program Files" / "Kavira";
    // Exits with 0 while the other signed program exits with 9, so the outcome tells which of the
    // two ran.
    const std::string updater = InstallStandIn(install, &signer_, 0);
    // Another program of the suite, signed like the service.
    const std::string other = InstallStandIn(root() / "c" / "Program Files" / "Other", &signer_, 9);
    const fs::path packages = root() / "c" / "packages";
    fs::create_directories(packages);
    ::chmod(packages.c_str(), 0755);
    // The mode is set after writing, because a newly created file gets its mode from the umask.
    auto write = [&](const fs::path& path, mode_t mode) {
        std::ofstream(path) << "package bytes";
        ::chmod(path.c_str(), mode);
    };
    write(packages / "open.vrnx", 0644);
    write(packages / "rootonly.vrnx", 0600);
    // The package inside is readable by its own mode, but the folder lets only its owner in:
    // looking at the file's mode alone would wrongly accept it.
    const fs::path closed = packages / "closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0700);
    write(closed / "open.vrnx", 0644);
    // The link sits in a folder the caller may enter; what counts is the mode of its target.
    ASSERT_EQ(::symlink((packages / "rootonly.vrnx").c_str(), (packages / "link.vrnx").c_str()), 0);
    // The requested mode allows reading, so the refusal has to come from the kind of file, not
    // from missing rights.
    ASSERT_EQ(::mkfifo((packages / "fifo.vrnx").c_str(), 0666), 0);
    // An empty `exe` leaves the choice to the service. `runs` is kept apart from the codes so that
    // each case also states whether the record must grow.
    struct Case {
        const char* what;
        std::string exe;
        std::string package;
        DWORD result;
        DWORD exitCode;
        bool runs;
    } cases[] = {
        {"no program named", "", "C:\\packages\\open.vrnx", 0, 0, true},
        {"the updater by its Windows name", "C:\\Program Files\\Kavira\\devcenter.exe",
         "C:\\packages\\open.vrnx", 0, 0, true},
        {"the updater by its Linux path", updater, "C:\\packages\\open.vrnx", 0, 0, true},
        {"a missing package stays missing", "", "C:\\packages\\none.vrnx", 0, 0, true},
        {"another signed program", other, "C:\\packages\\open.vrnx", 0, kFirmwareNotSigned, false},
        {"another signed program by its Windows name", "C:\\Program Files\\Other\\devcenter.exe",
         "C:\\packages\\open.vrnx", 0, kFirmwareNotSigned, false},
        {"a missing program", "C:\\nowhere\\devcenter.exe", "C:\\packages\\open.vrnx", 0, kFirmwareNotSigned,
         false},
        {"a package only root may read", "", "C:\\packages\\rootonly.vrnx", ERROR_ACCESS_DENIED, 0xFFFFFFFF,
         false},
        {"a package in a folder only root may enter", "", "C:\\packages\\closed\\open.vrnx",
         ERROR_ACCESS_DENIED, 0xFFFFFFFF, false},
        {"a link to a package only root may read", "", "C:\\packages\\link.vrnx", ERROR_ACCESS_DENIED,
         0xFFFFFFFF, false},
        {"a pipe, which would keep the request waiting", "", "C:\\packages\\fifo.vrnx", ERROR_ACCESS_DENIED,
         0xFFFFFFFF, false},
        {"a device path", "", "\\\\.\\cardsvc", ERROR_ACCESS_DENIED, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts add up over the cases, so each case is measured against the count before it.
        const std::size_t before = Starts().size();
        RecordingOutput log;
        const FirmwareUpdateOutcome outcome =
            StartFirmwareUpdate(updater, c.exe, "/FIRMUPDATE \"" + c.package + "\" /NOUI", caller, log);
        EXPECT_EQ(outcome.result, c.result) << log.Text();
        EXPECT_EQ(outcome.exitCode, c.exitCode) << log.Text();
        ASSERT_EQ(Starts().size(), before + (c.runs ? 1 : 0)) << log.Text();
        // Without a start, the last entry would belong to an earlier case.
        if (!c.runs) continue;
        EXPECT_EQ(Starts().back().find(c.package), std::string::npos)
            << "the updater gets the service's copy";
        // For C:\packages\open.vrnx the part after the last backslash is open.vrnx, and
        // "open.vrnx]" is searched for; the bracket ensures that the argument ends with that name.
        EXPECT_NE(Starts().back().find(fs::path(c.package.substr(c.package.rfind('\\') + 1)).string() + "]"),
                  std::string::npos)
            << Starts().back();
    }
    // The copies go with their requests.
    const auto temp =
        platform::MapWindowsPath(platform::SpecialFolderPath(platform::CSIDL_LOCAL_APPDATA) + "\\Temp");
    ASSERT_TRUE(temp);
    // rfind with position 0 returns 0 only for a name that begins with "firmware-". Looked at
    // after all cases, so a copy left behind by any of them is found.
    for (const auto& entry : fs::directory_iterator(*temp))
        EXPECT_NE(entry.path().filename().string().rfind("firmware-", 0), 0u) << entry.path();
}

// Separates the three outcomes Read, Refused and Missing on one small file whose owner, group and
// mode change between the reads.
TEST_F(FirmwareUpdateTest, ACallersFileIsReadWithHisOwnUserAndGroups) {
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const fs::path folder = root() / "caller";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path mine = folder / "mine";
    std::ofstream(mine) << "root's";
    ::chmod(mine.c_str(), 0600);
    EXPECT_EQ(ReadFileAsUser(mine, ::getuid(), 100).bytes, "root's");
    // The folder is open to all (0755), so the file's mode 0600 alone keeps the user out.
    EXPECT_EQ(ReadFileAsUser(mine, users.Uid(0), 100).outcome, CallerRead::Refused);
    // His own group's file.
    ASSERT_EQ(::chown(mine.c_str(), 0, users.Gid(0)), 0);
    ::chmod(mine.c_str(), 0640);
    // The file still belongs to root and grants reading to the group only (0640), so this succeeds
    // only if the read takes on the user's group along with the uid.
    const CallerFile read = ReadFileAsUser(mine, users.Uid(0), 100);
    EXPECT_EQ(read.outcome, CallerRead::Read) << read.why;
    EXPECT_EQ(read.bytes, "root's");
    // The content has 6 bytes: with a bound of 5 the file is refused as a whole, not cut to its
    // first 5 bytes.
    EXPECT_EQ(ReadFileAsUser(mine, users.Uid(0), 5).outcome, CallerRead::Refused) << "larger than the bound";
    EXPECT_EQ(ReadFileAsUser(folder / "none", users.Uid(0), 100).outcome, CallerRead::Missing);
}

}  // namespace
