// The prompt program's pipe run in this process, fed by the service's writer: the sounds and dialog
// modes of a script, the end on the stop word or a writer gone, and no run for anyone but the
// console user.
#include "cardprompt/app/kavira_pcsc_ui_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/system/registry_values.h"
#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"
#include "testing/language_files.h"
#include "testing/prompt_pipe_writer.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using PromptAppTest = testing_support::TempRootTest;
using registry_values::Root;

// The settings live under the machine root, so the program finds them whichever user it runs as.
constexpr char kKey[] = "Software\\VARNOX\\Kavira Base Components";
// Any number but 0 would do, since 0 is root; the tests take the next one, 4712, as a user who is
// not at the console.
constexpr std::uint32_t kConsoleUid = 4711;

// Takes the place of the real sound output: it keeps the file names in the order they were played,
// and beeps leave no trace.
class RecordingOutput : public IPromptSoundOutput {
public:
    std::vector<std::string> played;
    BOOL PlayFile(const std::string& path, bool) override {
        // Keeps what follows the last backslash, so the checks need no folder. A path without a
        // backslash stays whole, because npos + 1 wraps round to 0.
        played.push_back(path.substr(path.rfind('\\') + 1));
        return TRUE;
    }
    void Beep(DWORD, DWORD) override {}
};

// One run of the program with everything around it. The constructor sets up a machine on which a
// run succeeds; a test then takes a piece away or picks another user before it calls Run().
class PromptAppRun {
public:
    explicit PromptAppRun(const std::filesystem::path& root) {
        const auto file = root / platform::kConsoleUidFile;
        // The unnamed stream closes at the end of this statement, so the uid is in the file before
        // its mode is set.
        std::ofstream(file) << kConsoleUid << "\n";
        ::chmod(file.c_str(), 0644);
        EXPECT_TRUE(registry_values::WriteDword(Root::Machine, kKey, "BeepOnSecurePin", 1));
        // At 0 CDimDlg::Show() creates no window, so no cover opens during these runs.
        EXPECT_TRUE(registry_values::WriteDword(Root::Machine, kKey, "DimDesktop", 0));
        EXPECT_TRUE(writer.Create(kConsoleUid));
        EXPECT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root), {"KVSU_DE.lan"}));
    }
    // Runs the program as `uid` while `script` (when given) writes from another thread once the
    // program connected.
    BOOL Run(std::uint32_t uid, const std::function<void()>& script) {
        // The output, like the arguments, has to be in place before InitInstance(), which does the
        // whole run.
        app.SetSoundOutput(&output);
        // argv holds a bare pointer into this string, so it must outlive InitInstance().
        const std::string name = writer.GetName();
        const char* argv[] = {"cardprompt", "-p", name.c_str(), "-r", "Pinpad Reader 53"};
        app.SetArguments(5, argv);
        std::thread feeder;
        // InitInstance() keeps this thread busy until the run is over, so the words have to come
        // from a second one.
        if (script) feeder = std::thread([&] {
            // When nobody connects within 5 s the script is skipped and the thread ends, so the
            // join below still returns.
            if (writer.WaitForReader(5000)) script();
        });
        BOOL result;
        {
            testing_support::SimulatedUser user(uid);
            result = app.InitInstance();
        }
        // The script may still be using the writer, so the thread is joined before the writer is
        // closed.
        if (feeder.joinable()) feeder.join();
        writer.Close();
        return result;
    }

    testing_support::CPromptPipeWriter writer;
    RecordingOutput output;
    CKaviraPcScUIApp app;
};

// Four words give three sounds, and the list is compared as a whole, so order and number both
// count. The return value is FALSE for a refused user too; the loop end is what shows that the
// stop word was read.
TEST_F(PromptAppTest, VerifyScriptEndsOnStop) {
    PromptAppRun run(root());
    EXPECT_FALSE(run.Run(kConsoleUid, [&] {
        run.writer.Send(0x20010000, {0x01, 0x02});
        run.writer.Send(0x10200003);
        run.writer.Send(0x10100003);
        run.writer.Send(0x20020000, {0x63, 0xC2});
    }));
    EXPECT_EQ(run.app.GetReaderId(), 2);
    EXPECT_EQ(run.app.GetLoopEnd(), PromptLoopEnd::EndWord);
    EXPECT_EQ(run.app.GetCurrentMode(), kPromptModeNone);
    EXPECT_EQ(run.output.played,
              (std::vector<std::string>{"vrnx_key.wav", "vrnx_key_clear.wav", "vrnx_key_err.wav"}));
}

// The script closes the pipe without a stop word. The loop then reports Broken instead of EndWord,
// and the mode still goes back to none.
TEST_F(PromptAppTest, WriterGoneEndsTheRun) {
    PromptAppRun run(root());
    EXPECT_FALSE(run.Run(kConsoleUid, [&] {
        run.writer.Send(0x80120000);
        run.writer.Close();
    }));
    EXPECT_EQ(run.app.GetLoopEnd(), PromptLoopEnd::Broken);
    EXPECT_EQ(run.app.GetCurrentMode(), kPromptModeNone);
}

TEST_F(PromptAppTest, WithoutLanguageFileNothingRuns) {
    PromptAppRun run(root());
    // The constructor has already copied the file, so its absence is the single difference from a
    // run that works.
    std::filesystem::remove(root() / "c" / "Windows" / "System32" / "KVSU_DE.lan");
    platform::ui::testing::UiTestDriver driver;
    // TRUE sets this failed start apart from the runs that end with FALSE. No script is given, so
    // no feeder thread starts.
    EXPECT_TRUE(run.Run(kConsoleUid, {}));
    EXPECT_FALSE(run.writer.WaitForReader(0));
    // An assertion, because the lines below index the first box.
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(driver.MessageBoxes()[0].text, "Can't open Language file");
    EXPECT_EQ(driver.MessageBoxes()[0].caption, "Kavira UI");
    EXPECT_FALSE(driver.MessageBoxes()[0].hasOwner);
}

TEST_F(PromptAppTest, OnlyTheConsoleUserRunsThePipe) {
    PromptAppRun run(root());
    // First an ordinary user other than the console's, then root.
    EXPECT_FALSE(run.Run(kConsoleUid + 1, {}));
    EXPECT_FALSE(run.Run(0, {}));
    // Nobody connected: the writer still waits for its prompt.
    EXPECT_FALSE(run.writer.WaitForReader(0));
}

}  // namespace
