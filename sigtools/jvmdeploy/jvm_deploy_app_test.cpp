/*
 * Runs the whole setup through its command line, in this process or as a program of its own for
 * the help text. The fixture holds one runtime that takes every copy and one whose last copy
 * fails, so the boxes tell whether a run was silent. The elevation test replaces the elevated
 * start with a recorder and varies the Windows version and the user.
 */
#include "sigtools/jvmdeploy/jvm_deploy_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/processes/elevated_start.h"
#include "testing/child_process.h"
#include "testing/jvmdeploy/java_runtime_fixture.h"
#include "testing/simulated_user.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::UiTestDriver;

class JvmDeployAppTest : public JavaRuntimeFixture {
protected:
    void SetUp() override {
        JavaRuntimeFixture::SetUp();
        AddRuntime("17", "C:\\Java\\jre17");
        // A runtime without its bin folder: its last copy fails and shows a box unless silent.
        AddRuntime("8", "C:\\Java\\jre8");
        // std::filesystem::remove takes a folder only while it is empty, so this comes before any
        // installation.
        std::filesystem::remove(Mapped("C:\\Java\\jre8\\bin"));
    }
    // The starter set by a test refers to that test's locals, so it must be gone before the next
    // test runs.
    void TearDown() override { platform::SetElevatedStarter({}); }

    void SetWindowsVersion(DWORD major, DWORD minor) {
        CRegistry machine(HKEY_LOCAL_MACHINE);
        const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        ASSERT_TRUE(machine.WriteDword(key, "CurrentMajorVersionNumber", &major));
        ASSERT_TRUE(machine.WriteDword(key, "CurrentMinorVersionNumber", &minor));
    }

    // Runs the setup with the command line; the exit code.
    int Run(const std::string& commandLine) {
        CJvmDeployApp app;
        return app.RunWithCommandLine(commandLine);
    }
};

TEST_F(JvmDeployAppTest, SilentRunInstallsIntoEveryRuntime) {
    // The option must be exactly "s" in either case. "/sx" is another name, and in the third line
    // from the end of the table "/s" stands inside a quoted value, so both runs still show the one
    // box for jre8.
    struct Case {
        const char* commandLine;
        bool boxes;
    } cases[] = {
        {"", true},           {"/S", false}, {"/s", false}, {"/sx", true}, {"/x:\"a /s\" /q", true},
        {"/quiet /s", false},
    };
    for (const Case& c : cases) {
        // Removes what the previous case copied there, so that HasBridge depends on this run.
        std::filesystem::remove_all(Mapped("C:\\Java\\jre17\\Lib\\ext\\x86"));
        UiTestDriver ui;
        EXPECT_EQ(Run(c.commandLine), 0) << c.commandLine;
        EXPECT_TRUE(HasBridge("C:\\Java\\jre17")) << c.commandLine;
        EXPECT_EQ(ui.MessageBoxes().size(), c.boxes ? 1u : 0u) << c.commandLine;
        EXPECT_TRUE(ui.DialogsShown().empty()) << c.commandLine;
    }
}

// The shell's --help: the usage on the standard output with the code 0, and nothing copied.
TEST_F(JvmDeployAppTest, HelpOnTheShellPrintsTheUsageAndInstallsNothing) {
    const testing_support::ProgramRun run = testing_support::RunForOutput("jvmdeploy", {"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(run.out.rfind("usage: jvmdeploy [/s] [/d]\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n/s\t"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n/d\t"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_FALSE(std::filesystem::exists(Mapped("C:\\Java\\jre17\\Lib\\ext\\zkasig.jar"))) << "--help installed the bridge";
}

// The elevated start is tried for an unprivileged user on versions 6.0 and 6.1. If it succeeds,
// this run copies nothing; if it fails, or is not needed, the run installs by itself.
TEST_F(JvmDeployAppTest, RestartsElevatedOnlyWhereWindowsAsksForIt) {
    struct Case {
        const char* name;
        DWORD major, minor;
        bool privileged;
        bool starts;  // whether the elevated start succeeds
        bool asked;
        bool installs;
    } cases[] = {
        {"Windows 7, started elevated", 6, 1, false, true, true, false},
        {"Vista, started elevated", 6, 0, false, true, true, false},
        {"Windows 7, the start failed", 6, 1, false, false, true, true},
        {"Windows 7, already elevated", 6, 1, true, true, false, true},
        {"Windows 8", 6, 2, false, true, false, true},
        {"Windows 10", 10, 0, false, true, false, true},
        {"Windows XP", 5, 1, false, true, false, true},
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& c : cases) {
        SetWindowsVersion(c.major, c.minor);
        std::filesystem::remove_all(Mapped("C:\\Java\\jre17\\Lib\\ext"));
        // Lib\ext has to exist again, because the installer creates only the x86 folder below it.
        std::filesystem::create_directories(Mapped("C:\\Java\\jre17\\Lib\\ext"));
        std::vector<std::pair<std::string, std::string>> starts;
        // Records the request instead of starting a program, and answers as the case demands.
        platform::SetElevatedStarter([&](const std::string& program, const std::string& commandLine) {
            starts.emplace_back(program, commandLine);
            return c.starts;
        });
        UiTestDriver ui;
        int code = -1;
        {
            // The inner block limits the simulated user to the run itself; the checks and the next
            // case's preparations come after it ends.
            std::optional<testing_support::SimulatedUser> user;
            if (!c.privileged) user.emplace(testing_support::kUnprivilegedUid);
            code = Run("/s");
        }
        EXPECT_EQ(code, 0) << c.name;
        if (c.asked) {
            // An assertion, since the lines below read the first entry.
            ASSERT_EQ(starts.size(), 1u) << c.name;
            EXPECT_EQ(starts[0].first, self) << "its own program: " << c.name;
            EXPECT_EQ(starts[0].second, "/s") << "the unchanged command line: " << c.name;
        } else {
            EXPECT_TRUE(starts.empty()) << c.name;
        }
        EXPECT_EQ(HasBridge("C:\\Java\\jre17"), c.installs) << c.name;
        EXPECT_TRUE(ui.MessageBoxes().empty()) << "a failed elevation is not reported: " << c.name;
    }
}

}  // namespace
