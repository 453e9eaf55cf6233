#include "platform/base/session_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/special_folder.h"

namespace {

// Sets an environment variable for one test and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Session, NameAndRemoteFlagComeFromTheEnvironment) {
    struct Case {
        const char* sessionName;
        const char* expectedName;
        bool remote;
    } cases[] = {
        {nullptr, "Console", false},      {"Console", "Console", false},    {"CONSOLE", "CONSOLE", false},
        {"RDP-Tcp#5", "RDP-Tcp#5", true}, {"ICA-tcp#1", "ICA-tcp#1", true},
    };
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
    EXPECT_EQ(platform::SpecialFolderPath(platform::CSIDL_APPDATA | 0x8000),
              "C:\\Users\\" + user + "\\AppData\\Roaming");
    EXPECT_EQ(platform::SpecialFolderPath(0x00FE), "");
}

}  // namespace
