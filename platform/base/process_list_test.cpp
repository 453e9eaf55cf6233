/*
 * Runs the process queries on the live /proc, with the test's own process as the known case and an
 * unused id as the missing one.
 */
#include "platform/base/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

using ProcessListTest = testing_support::TempRootTest;

TEST_F(ProcessListTest, OwnProcessIsListedWithItsNameAndMappedFiles) {
    const auto self = static_cast<DWORD>(::getpid());
    const auto ids = platform::RunningProcessIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());

    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    // Equal only while the test program has no ".exe" ending, which the function would remove.
    EXPECT_EQ(platform::ProcessProgramName(self), program.filename().string());

    // Starts as an error, so that the check below proves that success resets it.
    DWORD error = 1;
    const auto files = platform::ProcessMappedFiles(self, error);
    ASSERT_TRUE(files);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_NE(std::find(files->begin(), files->end(), program.string()), files->end());
    // Each file once, although a library maps several pieces.
    auto sorted = *files;
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings equal paths together, so finding no equal neighbours means there are no
    // duplicates.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST_F(ProcessListTest, AProcessThatIsGoneHasNoNameAndNoFiles) {
    DWORD error = 0;
    // Neither exe nor comm can be read for this id, which leaves the name empty.
    EXPECT_EQ(platform::ProcessProgramName(0x7FFFFFF0u), "");
    EXPECT_FALSE(platform::ProcessMappedFiles(0x7FFFFFF0u, error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

}  // namespace
