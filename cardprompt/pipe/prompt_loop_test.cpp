// The prompt's pipe loop with the service's writer: a whole verification ends on its stop word, a
// writer that goes away or falls silent closes the dialog and ends the loop.
#include "cardprompt/pipe/prompt_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cardprompt/pipe/prompt_dispatch.h"
#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "testing/fake_clock.h"
#include "testing/prompt_pipe_writer.h"
#include "testing/temp_root.h"

namespace {

using PromptLoopTest = testing_support::TempRootTest;

class CountingActions : public IPromptActions {
public:
    std::vector<std::string> actions;
    void StartDialog(int mode) override { actions.push_back("start " + std::to_string(mode)); }
    void CloseDialog() override { actions.push_back("close"); }
    void SendToDialog(UINT, WPARAM, LPARAM) override {}
    void PlayUiSound(const std::string& name) override { actions.push_back(name); }
    void ShowFirmwareBox() override {}
    void Log(const std::string&) override {}
};

struct PromptRun {
    testing_support::CPromptPipeWriter writer;
    CPromptPipeReader reader;
    CountingActions actions;
    CPromptDispatcher dispatcher{actions};
    int pumps = 0;
    int closes = 0;
    PromptLoopHooks hooks;

    explicit PromptRun(std::uint64_t silenceMs) {
        hooks.pumpMessages = [this] { ++pumps; };
        hooks.closeDialog = [this] { ++closes; };
        hooks.silenceLimitMs = [silenceMs] { return silenceMs; };
    }
    void Connect() {
        ASSERT_TRUE(writer.Create(platform::CurrentUserId()));
        ASSERT_EQ(reader.Open(writer.GetName()), ERROR_SUCCESS);
        ASSERT_TRUE(writer.WaitForReader(5000));
        reader.Start();
    }
};

TEST(PromptSilence, Limit) {
    EXPECT_EQ(PromptSilenceLimitMs(30), 90000u);
    EXPECT_EQ(PromptSilenceLimitMs(0), 315000u);
}

TEST_F(PromptLoopTest, EndsOnStopBrokenPipeAndSilence) {
    {
        PromptRun run(60000);
        run.Connect();
        ASSERT_TRUE(run.writer.Send(0x20010000));
        ASSERT_TRUE(run.writer.Send(0x10200001));
        ASSERT_TRUE(run.writer.Send(0x20020000, {0x63, 0xC2}));
        EXPECT_EQ(RunPromptLoop(run.reader, run.dispatcher, run.hooks), PromptLoopEnd::EndWord);
        EXPECT_EQ(run.actions.actions, (std::vector<std::string>{"VRNX_PvStart", "start 1", "VRNX_Num1Key",
                                                                 kErrorSoundEvent, "close"}));
        EXPECT_EQ(run.closes, 0);
    }
    {
        PromptRun run(60000);
        run.Connect();
        ASSERT_TRUE(run.writer.Send(0x20010000));
        run.writer.Close();
        EXPECT_EQ(RunPromptLoop(run.reader, run.dispatcher, run.hooks), PromptLoopEnd::Broken);
        EXPECT_EQ(run.closes, 1);
    }
    {
        // The silence judged on a test clock that moves 10 ms a pump once the word is in, so that the
        // loop's end is measured from the last word however slowly the machine runs the loop.
        PromptRun run(150);
        run.Connect();
        ASSERT_TRUE(run.writer.Send(0x20010000));
        testing_support::FakeClock clock;
        constexpr std::uint64_t kStepMs = 10;
        std::optional<std::uint64_t> wordAt, silentAt;
        run.hooks.log = [&](const std::string& line) {
            if (line.rfind("Pipe message received", 0) == 0) wordAt = clock.SteadyMs();
            if (line.rfind("No word from the service in time", 0) == 0) silentAt = clock.SteadyMs();
        };
        run.hooks.pumpMessages = [&] {
            ++run.pumps;
            if (wordAt) clock.Advance(kStepMs);
        };
        EXPECT_EQ(RunPromptLoop(run.reader, run.dispatcher, run.hooks), PromptLoopEnd::Silent);
        ASSERT_TRUE(wordAt && silentAt);
        // At the limit of silence after the word, within the one step that passed it.
        EXPECT_GE(*silentAt - *wordAt, 150u);
        EXPECT_LT(*silentAt - *wordAt, 150u + kStepMs);
        EXPECT_EQ(run.closes, 1);
    }
}

}  // namespace
