/*
 * Checks the splitting of command lines against a table of inputs and expected vectors, then the
 * codes WinExec returns for a program that starts, an empty or null line, and a name that leads to
 * no program.
 */
#include "platform/client/processes/win_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace {

TEST(SplitCommandLine, BlanksQuotesAndBackslashes) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // In the case with two backslashes before a quote, the pair shrinks to one and the quote opens
    // a group, so the blank after b stays inside the single argument.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"devcon.exe restart USB\\ROOT_HUB*", {"devcon.exe", "restart", "USB\\ROOT_HUB*"}},
        {"\"C:\\Program Files\\VARNOX\\devcon.exe\"  restart", {"C:\\Program Files\\VARNOX\\devcon.exe", "restart"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"\"\" x", {"", "x"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},
        {"C:\\dir\\ end\\", {"C:\\dir\\", "end\\"}},
        {"tab\tseparated", {"tab", "separated"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
}

using WinExecTest = testing_support::TempRootTest;

TEST_F(WinExecTest, AnswersLikeWinExec) {
    EXPECT_EQ(WinExec("\"/bin/sh\" -c \"exit 0\"", SW_HIDE), 33u);
    EXPECT_EQ(WinExec("", SW_HIDE), 2u);
    EXPECT_EQ(WinExec(nullptr, SW_HIDE), 2u);
    EXPECT_EQ(WinExec("C:\\Program Files\\none.exe", SW_HIDE), 2u) << "the blank ends the program's name";
}

}  // namespace
