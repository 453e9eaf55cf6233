#include "common/system/debug_output_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/local_time.h"
#include "testing/fake_clock.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class DebugOutputFileTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { fs::create_directories(root() / "c" / "logs"); }
    fs::path Log(const std::string& name) const { return root() / "c" / "logs" / name; }
    void Put(const std::string& name, const std::string& text) const { std::ofstream(Log(name)) << text; }
    std::string Read(const std::string& name) const {
        std::ifstream file(Log(name), std::ios::binary);
        std::stringstream s;
        s << file.rdbuf();
        return s.str();
    }
    // The head of a line written at the clock's present time, `ms` after the channel was made.
    static std::string Head(testing_support::FakeClock& clock, int ms) {
        SYSTEMTIME t = platform::ToLocalTime(clock.Now());
        char head[64];
        std::snprintf(head, sizeof head, "\n%02d:%02d:%02d.%08d # ", t.wHour, t.wMinute, t.wSecond, ms);
        return head;
    }
};

TEST_F(DebugOutputFileTest, RotationShiftsGenerationsAndDropsTheOldest) {
    for (const char* name : {"base.log", "base.001.log", "base.002.log", "base.003.log"}) Put(name, name);
    CDebugOutputFile out;
    out.SetRotatingFile("C:\\logs\\base", 3);
    EXPECT_FALSE(fs::exists(Log("base.log")));
    EXPECT_EQ(Read("base.001.log"), "base.log");
    EXPECT_EQ(Read("base.002.log"), "base.001.log");
    EXPECT_EQ(Read("base.003.log"), "base.002.log");
    EXPECT_EQ(out.GetFileName(), "C:\\logs\\base.log");
}

// The files there are move, whatever number of generations is asked for: gaps stay gaps, names
// outside the format stay, and a huge count costs no more than a small one.
TEST_F(DebugOutputFileTest, RotationMovesOnlyTheGenerationsThatExist) {
    struct Case {
        int generations;
        std::vector<std::string> before;
        std::vector<std::string> after;  // each file with what it held
    } cases[] = {
        {0x7FFFFFFF, {"g.log", "g.002.log"}, {"g.001.log=g.log", "g.003.log=g.002.log"}},
        {100000, {"g.log", "g.99999.log"}, {"g.001.log=g.log", "g.100000.log=g.99999.log"}},
        {3,
         {"g.log", "g.0001.log", "g.1.log", "G.001.LOG", "g.x.log"},
         {"g.001.log=g.log", "g.0001.log=g.0001.log", "g.1.log=g.1.log", "g.002.log=G.001.LOG",
          "g.x.log=g.x.log"}},
        {3, {"g.002.log", "g.003.log", "g.004.log"}, {"g.003.log=g.002.log", "g.004.log=g.004.log"}},
        {-5, {"g.log"}, {"g.log=g.log"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(Log(""));
        fs::create_directories(Log(""));
        for (const auto& name : c.before) Put(name, name);
        CDebugOutputFile out;
        out.SetRotatingFile("C:\\logs\\g", c.generations);
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(Log("")))
            after.push_back(entry.path().filename().string() + "=" + Read(entry.path().filename().string()));
        std::vector<std::string> expected = c.after;
        std::sort(after.begin(), after.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected) << c.generations;
    }
}

TEST_F(DebugOutputFileTest, ZeroGenerationsMeanFiveAndMinusOneMeansNone) {
    Put("z.log", "0");
    Put("z.004.log", "4");
    CDebugOutputFile five;
    five.SetRotatingFile("C:\\logs\\z", 0);
    EXPECT_EQ(Read("z.001.log"), "0");
    EXPECT_EQ(Read("z.005.log"), "4");

    Put("n.log", "old");
    CDebugOutputFile none;
    none.SetRotatingFile("C:\\logs\\n", -1);
    none.SetTimeStamp(FALSE);
    none.Write("new", FALSE);
    EXPECT_EQ(Read("n.log"), "oldnew");
    EXPECT_FALSE(fs::exists(Log("n.001.log")));
}

// However many writes come, a set file never grows past its limit: at the limit it goes to the
// generations first, the rotating file keeping its own number of them, a single file one; a plain
// file name is never rotated.
TEST_F(DebugOutputFileTest, AFileAtItsSizeLimitGoesToTheGenerationsBeforeTheNextWrite) {
    struct Case {
        const char* name;
        void (*set)(CDebugOutputFile&);
        std::vector<std::string> kept;
        std::vector<std::string> none;
    };
    const Case cases[] = {
        {"rotating", [](CDebugOutputFile& out) { out.SetRotatingFile("C:\\logs\\r", 2); },
         {"r.log", "r.001.log", "r.002.log"}, {"r.003.log"}},
        {"single", [](CDebugOutputFile& out) { out.SetSingleFile("C:\\logs\\s"); }, {"s.log", "s.001.log"}, {"s.002.log"}},
        {"plain", [](CDebugOutputFile& out) { out.SetFileName("C:\\logs\\p.log"); }, {"p.log"}, {"p.001.log"}},
    };
    const std::string chunk(40, 'x');
    for (const Case& c : cases) {
        CDebugOutputFile out;
        out.SetMaxBytes(100);
        c.set(out);
        out.SetTimeStamp(FALSE);
        for (int i = 0; i < 20; ++i) out.Write(chunk.c_str(), FALSE);
        for (const std::string& file : c.kept) {
            ASSERT_TRUE(fs::exists(Log(file))) << c.name << " " << file;
            if (std::string(c.name) != "plain") {
                EXPECT_LE(fs::file_size(Log(file)), 100u) << c.name << " " << file;
            }
        }
        for (const std::string& file : c.none) EXPECT_FALSE(fs::exists(Log(file))) << c.name << " " << file;
    }
    EXPECT_EQ(fs::file_size(Log("p.log")), 800u);
}

TEST_F(DebugOutputFileTest, LineHeadsCarryTimeAndMillisecondsSinceCreation) {
    testing_support::FakeClock clock;
    CDebugOutputFile out;
    out.SetFileName("C:\\logs\\heads.log");
    clock.Advance(1234);
    const std::string first = Head(clock, 1234);
    out.Write("x\ny", TRUE);  // the newline flag adds nothing to a file
    clock.Advance(3600 * 1000 + 1);
    const std::string second = Head(clock, 3601235);
    out.Write("z", FALSE);
    EXPECT_EQ(Read("heads.log"), first + "x" + first + "y" + "z");
    EXPECT_NE(first.substr(0, 9), second.substr(0, 9));  // an hour later on the wall clock

    // A new file name makes the next write the first again.
    out.SetFileName("C:\\logs\\again.log");
    out.Write("w", FALSE);
    EXPECT_EQ(Read("again.log"), second + "w");
}

TEST_F(DebugOutputFileTest, SingleFileStartsWithALineOfDashesAndAppends) {
    testing_support::FakeClock clock;
    Put("one.log", "before");
    CDebugOutputFile out;
    out.SetSingleFile("C:\\logs\\one");
    out.SetTimeStamp(FALSE);
    out.Write("after", FALSE);
    const std::string head = Head(clock, 0);
    EXPECT_EQ(Read("one.log"), "before" + head + std::string(79, '-') + head + "after");
}

// Logs hold card answers: a log file the channel makes is its user's alone, whatever the umask says,
// and a link put in its place is not written through.
TEST_F(DebugOutputFileTest, ANewLogFileIsItsUsersAloneAndNoLinkIsFollowed) {
    mode_t previous = ::umask(022);
    CDebugOutputFile out;
    out.SetFileName("C:\\logs\\card.log");
    out.Write("9000", FALSE);
    ::umask(previous);
    ASSERT_TRUE(fs::exists(Log("card.log")));
    EXPECT_EQ(fs::status(Log("card.log")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Put("target.txt", "kept");
    fs::create_symlink(Log("target.txt"), Log("link.log"));
    CDebugOutputFile linked;
    linked.SetFileName("C:\\logs\\link.log");
    linked.Write("lost", FALSE);
    EXPECT_EQ(Read("target.txt"), "kept");
}

TEST_F(DebugOutputFileTest, UnwritableFileCostsOnlyTheText) {
    CDebugOutputFile out;
    out.SetFileName("C:\\no such folder\\x.log");
    out.Write("lost", FALSE);  // no throw, no file
    EXPECT_FALSE(fs::exists(root() / "c" / "no such folder"));
    CDebugOutputFile unnamed;
    unnamed.Write("lost", FALSE);
    EXPECT_TRUE(out.Close());
}

}  // namespace
