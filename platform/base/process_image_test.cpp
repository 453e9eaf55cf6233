/*
 * Checks the lookup on the live /proc, with the test's own process as the known case.
 */
#include "platform/base/process_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

using ProcessImageTest = testing_support::TempRootTest;

TEST_F(ProcessImageTest, OwnProcessGivesItsProgramFile) {
    DWORD error = 0;
    auto path = platform::ProcessImagePath(static_cast<DWORD>(::getpid()), error);
    ASSERT_TRUE(path);
    // The Linux form is expected, so the test program must lie outside the root's drive folders.
    EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(ProcessImageTest, UnknownProcessIsAnInvalidParameter) {
    DWORD error = 0;
    EXPECT_FALSE(platform::ProcessImagePath(0, error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    // Far above 4194304, the highest limit Linux allows for process ids.
    EXPECT_FALSE(platform::ProcessImagePath(0x7FFFFFF0u, error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

}  // namespace
