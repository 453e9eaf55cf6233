/*
 * Checks that a stood-in uid ends with its scope, and which words of the setting file make a uid
 * privileged. The setting tests write or remove the file in the fixture's root folder and then ask
 * for single uids.
 */
#include "platform/base/user_identity.h"

#include <unistd.h>

#include <fstream>

#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

class UserIdentityTest : public testing_support::TempRootTest {
protected:
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // check reads it. Opening truncates, so each case replaces the one before.
    void WriteSetting(const char* text) { std::ofstream(root() / "privileged_uids") << text; }
};

TEST_F(UserIdentityTest, SimulatedUidStandsInUntilCleared) {
    {
        testing_support::SimulatedUser user(4242);
        EXPECT_EQ(platform::CurrentUserId(), 4242u);
    }
    EXPECT_EQ(platform::CurrentUserId(), static_cast<std::uint32_t>(::geteuid()));
}

TEST_F(UserIdentityTest, SettingNamesPrivilegedUids) {
    struct Case {
        const char* setting;
        std::uint32_t uid;
        bool privileged;
    } cases[] = {
        {"", 0, true},  // root always is
        {"", 1000, false},
        {"1000\n", 1000, true},
        {"5 1000 7", 1000, true},
        {"10000\n", 1000, false},  // a whole number, not a prefix
        {"100\n", 1000, false},
        {"# 1000\n", 1000, false},  // comment
        {"2 # 1000\n1000", 1000, true},
        {"1000x\n", 1000, false},  // not a number
    };
    for (const Case& c : cases) {
        WriteSetting(c.setting);
        EXPECT_EQ(platform::IsPrivilegedUser(c.uid), c.privileged) << "'" << c.setting << "' uid " << c.uid;
    }
}

TEST_F(UserIdentityTest, NoSettingMeansRootOnly) {
    // Removing a file that does not exist is no error here, so the test holds whether or not the
    // fixture made one.
    std::filesystem::remove(root() / "privileged_uids");
    EXPECT_TRUE(platform::IsPrivilegedUser(0));
    EXPECT_FALSE(platform::IsPrivilegedUser(1));
}

}  // namespace
