/*
 * Drives ReplaceProgram against a temporary root in which a trusted-signed shell script plays the
 * installed program and a second script the new one. Both scripts write their name and arguments
 * to "ran.txt" beside themselves, so running the target tells which of them lies there. The tests
 * cover refused sources, a process ended at the steps reported to the hook, and the start of the
 * new program. The fixture's target must be executable and signed before a replacement is tried.
 */
#include "devcenter/updates/software/self_replacement.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/child_wait.h"
#include "testing/devcenter/update_signing_fixture.h"

namespace {

namespace fs = std::filesystem;

// The old and new programs: scripts that say which they are into a file beside them.
const char kOld[] = "#!/bin/sh\necho old \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n";
const char kNew[] = "#!/bin/sh\necho new \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n";

class SelfReplacementTest : public UpdateSigningTest {
protected:
    void SetUp() override {
        UpdateSigningTest::SetUp();
        WriteSigned("Kavira/devcenter.exe", kOld, &trusted_);
        fs::permissions(Target(), fs::perms::owner_all);
    }
    fs::path Target() { return root() / "c" / "Kavira" / "devcenter.exe"; }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The target runs and says which program it is.
    std::string RunTarget() {
        // The result of an earlier run must go first, or a target that no longer starts could
        // still seem to answer.
        fs::remove(root() / "c" / "Kavira" / "ran.txt");
        const std::string command = "'" + Target().string() + "' x";
        if (std::system(command.c_str()) != 0) return "<did not start>";
        return Read(root() / "c" / "Kavira" / "ran.txt");
    }
};

TEST_F(SelfReplacementTest, OnlyTheTrustedSignersProgramReplacesTheTarget) {
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* signer;
        bool present;
        int code;
    } cases[] = {
        {"missing", nullptr, false, kErrC0Source},
        {"unsigned", nullptr, true, kErrC0Source},
        {"other signer", &other_, true, kErrC0Source},
    };
    for (const Case& c : cases) {
        // Takes away the program and signature of the round before, so that "missing" and
        // "unsigned" really are that.
        fs::remove_all(root() / "c" / "Data");
        if (c.present) WriteSigned("Data/C1/devcenter.exe", kNew, c.signer);
        std::string text;
        EXPECT_EQ(ReplaceProgram("C:\\Data\\C1\\devcenter.exe", "C:\\Kavira\\devcenter.exe", false, text), c.code)
            << c.what;
        EXPECT_EQ(text, "C:\\Data\\C1\\devcenter.exe") << c.what;
        EXPECT_EQ(Read(Target()), kOld) << c.what;
    }
    WriteSigned("Data/C1/devcenter.exe", kNew, &trusted_);
    std::string text;
    ASSERT_EQ(ReplaceProgram("C:\\Data\\C1\\devcenter.exe", "C:\\Kavira\\devcenter.exe", false, text), 0);
    EXPECT_EQ(RunTarget(), "new x\n");
    platform::SignerIdentity identity;
    EXPECT_EQ(platform::ProgramSignerIdentity(Target().string(), identity), 0u);  // its signature came along
    // Three entries: the program, its signature file and the "ran.txt" just written by RunTarget.
    // A temporary file left behind would make it four.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "c" / "Kavira"), fs::directory_iterator()), 3);
}

int g_killStep = 0;
// _exit runs no destructors and no exit handlers, so the replacement gets no chance to tidy up,
// much as in a killed process.
void ExitAtStep(int step) {
    if (step == g_killStep) ::_exit(9);
}

TEST_F(SelfReplacementTest, AProcessKilledAtAnyStepLeavesAProgramThatStarts) {
    WriteSigned("Data/C1/devcenter.exe", kNew, &trusted_);
    for (int step = 1; step <= 3; ++step) {
        g_killStep = step;
        // The hook is set in the child's copy of the memory, so the parent stays without it. The
        // folder is not reset between rounds: later rounds meet what earlier ones left.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetReplacementStepHook(&ExitAtStep);
            std::string text;
            ReplaceProgram("C:\\Data\\C1\\devcenter.exe", "C:\\Kavira\\devcenter.exe", false, text);
            ::_exit(0);
        }
        const int status = testing_support::WaitForChild(child, "a replacement killed at step " + std::to_string(step));
        // Exit code 9 proves that the step was reached; a replacement that returned early would
        // end with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << step;
        const std::string said = RunTarget();
        EXPECT_TRUE(said == "old x\n" || said == "new x\n") << step << ": " << said;
        if (step == 3) {
            EXPECT_EQ(said, "new x\n");
        }
    }
}

TEST_F(SelfReplacementTest, TheNewProgramStartsWithC1) {
    // A real program as the new device manager: the stand-in records its arguments.
    std::ifstream standin(KAVIRA_DEVCENTER_STANDIN, std::ios::binary);
    WriteSigned("Data/C1/devcenter.exe", std::string((std::istreambuf_iterator<char>(standin)), {}), &trusted_);
    const fs::path record = root() / "record.txt";
    ::setenv("KAVIRA_RECORD_FILE", record.c_str(), 1);
    std::string text;
    ASSERT_EQ(ReplaceProgram("C:\\Data\\C1\\devcenter.exe", "C:\\Kavira\\devcenter.exe", true, text), 0) << text;
    // The new program runs on its own after ReplaceProgram returns, so its record is awaited for
    // up to 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && Read(record).empty(); ++i) ::usleep(10000);
    ::unsetenv("KAVIRA_RECORD_FILE");
    EXPECT_NE(Read(record).find(" [/C1]"), std::string::npos) << Read(record);
}

}  // namespace
