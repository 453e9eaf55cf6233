// Who may show the PIN prompt: the console user alone, never root.
#include "cardprompt/app/prompt_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/base/console_user.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

using PromptIdentityTest = testing_support::TempRootTest;

// One string serves all the cases, so the allowed user comes right after a refusal has filled it.
TEST_F(PromptIdentityTest, ConsoleUserOnly) {
    constexpr std::uint32_t kConsole = 4711;
    std::string why;
    {
        const auto file = root() / platform::kConsoleUidFile;
        std::ofstream(file) << kConsole << "\n";
        ::chmod(file.c_str(), 0644);
    }
    // With the console user at 4711, uid 0 and the neighbour 4712 are refused.
    const struct {
        std::uint32_t uid;
        bool allowed;
    } cases[] = {{0, false}, {kConsole, true}, {kConsole + 1, false}};
    for (const auto& c : cases) {
        testing_support::SimulatedUser user(c.uid);
        // The text is streamed after the call, so a failure shows the reason of this very case.
        EXPECT_EQ(MayShowPinPrompt(why), c.allowed) << c.uid << " " << why;
    }
}

}  // namespace
