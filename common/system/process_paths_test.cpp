/*
 * Checks the program path of the running test process, its cutting and its error codes, and then
 * the special folder lookup, including the derived quick-launch path.
 */
#include "common/system/process_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

using ProcessPathsTest = testing_support::TempRootTest;

TEST_F(ProcessPathsTest, ExePathOfOwnProcessAndItsLimits) {
    // The /proc link gives the expected path independently of the function under test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const DWORD pid = static_cast<DWORD>(::getpid());
    char buffer[1024];
    EXPECT_EQ(GetProcessExePath(pid, buffer, sizeof buffer), self.size());
    EXPECT_EQ(std::string(buffer), self);

    char small[5];
    EXPECT_EQ(GetProcessExePath(pid, small, sizeof small), 4u);  // cut to the buffer
    EXPECT_EQ(std::string(small), self.substr(0, 4));

    // Cleared first, so that the error found afterwards must come from the call.
    SetLastError(0);
    EXPECT_EQ(GetProcessExePath(pid, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetProcessExePath(pid, nullptr, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SetLastError(0);
    // Asks for a process that should not exist: no length, and some error must be set.
    EXPECT_EQ(GetProcessExePath(0x7FFFFFF0u, buffer, sizeof buffer), 0u);
    EXPECT_NE(GetLastError(), 0u);
}

TEST_F(ProcessPathsTest, SpecialFolders) {
    const std::string quickLaunch = GetSpecialFolderPath(CSIDL_QUICKLAUNCH);
    EXPECT_EQ(quickLaunch,
              GetSpecialFolderPath(platform::CSIDL_APPDATA) + "\\Microsoft\\Internet Explorer\\Quick Launch");
    EXPECT_EQ(GetSpecialFolderPath(platform::CSIDL_COMMON_APPDATA), "C:\\ProgramData");
    // A number without a folder gives an empty path.
    EXPECT_EQ(GetSpecialFolderPath(0x00FD), "");
}

}  // namespace
