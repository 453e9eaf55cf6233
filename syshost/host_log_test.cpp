// The host's log: bounded like the suite's other logs (rotated into numbered generations at its size
// limit), and the rate at which lines each request may cause are written.
#include "syshost/host_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/client/host/syshost_launcher.h"
#include "syshost/line_budget.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class HostLogTest : public testing_support::TempRootTest {
protected:
    std::string Read(const std::string& name) {
        std::ifstream in(root() / "log" / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(HostLogTest, TheLogIsRotatedAtItsLimitKeepingItsGenerations) {
    constexpr std::uintmax_t kLimit = 4096;
    std::string why;
    platform::UniqueFd fd = syshost::OpenHostLog(root(), why);
    ASSERT_TRUE(fd) << why;
    syshost::HostLog log(root(), std::move(fd), false, kLimit, 2);
    const std::string filler(100, 'x');
    for (int i = 0; i < 500; ++i) log.Line("line %04d %s", i, filler.c_str());
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(root() / "log")) {
        EXPECT_LE(entry.file_size(), kLimit) << entry.path();
        total += entry.file_size();
    }
    EXPECT_LE(total, 3 * kLimit);
    EXPECT_FALSE(fs::exists(root() / "log" / "syshost.003.log"));
    // The newest lines in the log, the ones before them in the generations, in their order.
    EXPECT_NE(Read("syshost.log").find("line 0499 "), std::string::npos);
    const std::string first = Read("syshost.001.log"), second = Read("syshost.002.log");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LT(second.substr(second.rfind("line ")), first.substr(first.find("line ")));
    EXPECT_EQ(Read("syshost.log").find("line 0000 "), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((root() / "log" / "syshost.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(HostLogTest, ALogThatCannotBeginAgainStopsInsteadOfGrowing) {
    constexpr std::uintmax_t kLimit = 2048;
    std::string why;
    platform::UniqueFd fd = syshost::OpenHostLog(root(), why);
    ASSERT_TRUE(fd) << why;
    syshost::HostLog log(root(), std::move(fd), false, kLimit, 1);
    log.Line("before");
    // The log folder is a link now: neither rotated nor opened again.
    fs::rename(root() / "log", root() / "moved");
    fs::create_directory_symlink("moved", root() / "log");
    for (int i = 0; i < 100; ++i) log.Line("after %d %s", i, std::string(100, 'y').c_str());
    const auto size = fs::file_size(root() / "moved" / "syshost.log");
    EXPECT_LE(size, kLimit + 300);
    std::ifstream in(root() / "moved" / "syshost.log");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("cannot begin a new log"), std::string::npos) << text;
}

// Each user's lines are bounded apart: one user's flood neither pushes out nor holds back the host's
// own lines or another user's, and the number left out comes with his next line.
TEST_F(HostLogTest, EachUsersLinesAreBoundedApart) {
    std::string why;
    platform::UniqueFd fd = syshost::OpenHostLog(root(), why);
    ASSERT_TRUE(fd) << why;
    syshost::HostLog log(root(), std::move(fd), false);
    const auto start = std::chrono::steady_clock::now();
    log.Line("host line");
    for (int i = 0; i < 1000; ++i) log.UserLine(4321, "flood %d", i);
    log.UserLine(1234, "other user");
    log.Line("host line");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::string text = Read("syshost.log");
    std::size_t flood = 0;
    for (std::size_t at = text.find("flood "); at != std::string::npos; at = text.find("flood ", at + 1)) ++flood;
    EXPECT_GE(flood, 20u);
    EXPECT_LE(flood, 20u + static_cast<std::size_t>(seconds.count()) + 1) << "a burst, then one a second";
    EXPECT_NE(text.find("other user\n"), std::string::npos);
    ASSERT_NE(text.find("host line"), std::string::npos);
    EXPECT_NE(text.rfind("host line"), text.find("host line")) << "both of the host's lines";
    // Once his budget has a line again, it tells how many were left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.UserLine(4321, "after");
    const std::string later = Read("syshost.log");
    EXPECT_NE(later.find("after ("), std::string::npos);
    EXPECT_NE(later.find("more lines of uid 4321 left out before it)"), std::string::npos) << later;
}

TEST(LineBudgetTest, ABurstThenOneLinePerPeriodAndTheLeftOutAreCounted) {
    using namespace std::chrono_literals;
    syshost::LineBudget budget(3, 1s);
    const auto start = syshost::LineBudget::Clock::time_point{} + 100s;
    std::uint64_t leftOut = 0;
    int admitted = 0;
    for (int i = 0; i < 10; ++i) admitted += budget.Admit(start, leftOut) ? 1 : 0;
    EXPECT_EQ(admitted, 3);
    EXPECT_FALSE(budget.Admit(start + 999ms, leftOut));
    ASSERT_TRUE(budget.Admit(start + 1s, leftOut));
    EXPECT_EQ(leftOut, 8u);
    EXPECT_FALSE(budget.Admit(start + 1500ms, leftOut));
    // A long quiet time gives the burst back, no more.
    admitted = 0;
    for (int i = 0; i < 10; ++i) admitted += budget.Admit(start + 1h, leftOut) ? 1 : 0;
    EXPECT_EQ(admitted, 3);
    // A steady stream of requests writes one line a period.
    admitted = 0;
    for (int ms = 0; ms < 10000; ms += 10) admitted += budget.Admit(start + 2h + std::chrono::milliseconds(ms), leftOut) ? 1 : 0;
    EXPECT_LE(admitted, 3 + 10);
    EXPECT_GE(admitted, 10);
}

}  // namespace
