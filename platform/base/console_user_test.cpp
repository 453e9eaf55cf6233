// The console user: the root's setting, trusted only from the root's owner; logind's seat text.
#include "platform/base/console_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_root.h"

namespace {

using ConsoleUserTest = testing_support::TempRootTest;

// Folds "no user" into -1 so that one EXPECT_EQ covers both outcomes. A uid is 32 bits unsigned,
// so in a 64-bit long none can turn into -1.
long SeatActiveUserIdOr(const char* text) {
    auto uid = platform::SeatActiveUserId(text);
    return uid ? static_cast<long>(*uid) : -1;
}

TEST(SeatActiveUserId, Lines) {
    EXPECT_EQ(SeatActiveUserIdOr("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2\n"), 1000);
    // "ACTIVE=" alone must not be taken for the "ACTIVE_UID=" line.
    EXPECT_EQ(SeatActiveUserIdOr("IS_SEAT0=1\nACTIVE=\n"), -1);
    // The whole value has to be a number: the leading "10" is not accepted on its own.
    EXPECT_EQ(SeatActiveUserIdOr("ACTIVE_UID=10x0\n"), -1);
    EXPECT_EQ(SeatActiveUserIdOr("ACTIVE_UID="), -1);
}

TEST_F(ConsoleUserTest, RootSettingWhenTrusted) {
    const auto file = root() / platform::kConsoleUidFile;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set and the file read.
    std::ofstream(file) << "1234\n";
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(platform::ConsoleUserId(), std::optional<std::uint32_t>(1234));
    // Others may write it: it names nobody.
    ::chmod(file.c_str(), 0666);
    EXPECT_EQ(platform::ConsoleUserId(), std::nullopt);
    ::chmod(file.c_str(), 0644);
    // Reopening truncates the file and keeps its mode, so only the content can be the reason for
    // the refusal.
    std::ofstream(file) << "nobody\n";
    EXPECT_EQ(platform::ConsoleUserId(), std::nullopt);
}

}  // namespace
