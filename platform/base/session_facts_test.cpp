/*
 * Checks the session facts against a changed environment, and the special folder paths against the
 * Windows layout for the current user.
 */
#include "platform/base/session_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/special_folder.h"
#include "testing/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

TEST(Session, NameAndRemoteFlagComeFromTheEnvironment) {
    struct Case {
        const char* sessionName;
        const char* expectedName;
        bool remote;
    } cases[] = {
        {nullptr, "Console", false},      {"Console", "Console", false},    {"CONSOLE", "CONSOLE", false},
        {"RDP-Tcp#5", "RDP-Tcp#5", true}, {"ICA-tcp#1", "ICA-tcp#1", true},
    };
    // The variable is set anew for each case. "CONSOLE" keeps its spelling in the name yet is not
    // remote, because the comparison ignores case.
    for (const auto& c : cases) {
        ScopedEnv env("SESSIONNAME", c.sessionName);
        EXPECT_EQ(platform::SessionName(), c.expectedName);
        EXPECT_EQ(platform::IsRemoteSession(), c.remote) << c.expectedName;
    }
    ScopedEnv client("CLIENTNAME", "THINCLIENT7");
    EXPECT_EQ(platform::ClientName(), "THINCLIENT7");
}

TEST(SpecialFolder, MachineAndUserFolders) {
    const std::string user = platform::CurrentUserName();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(platform::SpecialFolderPath(platform::CSIDL_COMMON_APPDATA), "C:\\ProgramData");
    EXPECT_EQ(platform::SpecialFolderPath(platform::CSIDL_SYSTEM), "C:\\Windows\\System32");
    // The 0x8000 flag lies inside CSIDL_FLAG_MASK, so 0x801A is looked up as 0x1A.
    EXPECT_EQ(platform::SpecialFolderPath(platform::CSIDL_APPDATA | 0x8000),
              "C:\\Users\\" + user + "\\AppData\\Roaming");
    // 0xFE has no flag bits to strip and matches no folder, which gives the empty path.
    EXPECT_EQ(platform::SpecialFolderPath(0x00FE), "");
}

}  // namespace
