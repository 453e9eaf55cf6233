// Opening with the desktop's opener: the argument vector it gets, targets it refuses, and the
// test driver that stands in for it.
#include "platform/client/processes/shell_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/error.h"

namespace {

class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            started_.push_back(argv);
            return succeed_;
        });
    }
    void TearDown() override { platform::SetShellLauncher(previous_); }

    std::vector<std::vector<std::string>> started_;
    bool succeed_ = true;
    platform::ShellLauncher previous_;
};

TEST_F(ShellOpenTest, TheTargetIsTheOpenersOneArgumentWhateverItHolds) {
    const std::string target = "https://host.example/a b?x=1&y=$(id);`id`|z";
    EXPECT_TRUE(platform::ShellOpen(target));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], (std::vector<std::string>{platform::kDesktopOpener, target}));
}

TEST_F(ShellOpenTest, EmptyTargetsAndOptionLikeTargetsAreRefusedAndAFailedStartIsReported) {
    for (const char* target : {"", "-", "--help"}) {
        SetLastError(0);
        EXPECT_FALSE(platform::ShellOpen(target)) << target;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << target;
    }
    EXPECT_TRUE(started_.empty());
    succeed_ = false;
    EXPECT_FALSE(platform::ShellOpen("https://host.example/"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The desktop's real opener (xdg-utils): a target it cannot open is reported, not taken for opened.
TEST_F(ShellOpenTest, TheRealOpenersFailureIsReported) {
    ASSERT_EQ(::access(platform::kDesktopOpener, X_OK), 0) << "xdg-utils (scripts/packages.d/ui.txt)";
    platform::SetShellLauncher(nullptr);
    const std::string missing = "/nonexistent-" + std::to_string(::getpid()) + "/folder";
    SetLastError(0);
    EXPECT_FALSE(platform::ShellOpen(missing));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
