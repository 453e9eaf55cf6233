// The watch over a pipe run that has no pipe yet: it ends the run once the bound passed, and never
// after the pipe is open.
#include "cardprompt/app/prompt_lifeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "testing/temp_root.h"

namespace {

using PromptLifelineTest = testing_support::TempRootTest;

TEST_F(PromptLifelineTest, EndsARunWithoutItsPipeOnlyUntilDisarmed) {
    std::promise<std::string> ended;
    auto why = ended.get_future();
    {
        CPromptLifeline lifeline(50, [&](const std::string& reason) { ended.set_value(reason); });
        ASSERT_EQ(why.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(why.get(), "not opened within 50 ms");
    }
    int calls = 0;
    {
        CPromptLifeline lifeline(60000, [&](const std::string&) { ++calls; });
        lifeline.Disarm();
    }
    // Disarmed before its bound: never called, and its thread ended with it (the test ends at once).
    EXPECT_EQ(calls, 0);
}

}  // namespace
