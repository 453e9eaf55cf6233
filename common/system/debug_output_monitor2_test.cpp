/*
 * Runs the monitor channel against small test libraries copied into the system folder of a
 * temporary root. A library with the export records what it receives in monitor.txt, which
 * Received reads back; the silent cases check that this file never appears. Install must come
 * before AttachMonitor, since the library is looked up at that moment.
 */
#include "common/system/debug_output_monitor2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class MonitorTest : public testing_support::TempRootTest {
protected:
    // The variable names the file that Received opens: C:\monitor.txt is c/monitor.txt below the
    // root.
    void SetUp() override {
        ::setenv("QELMONEX_FILE", "C:\\monitor.txt", 1);
        fs::create_directories(root() / "c" / "Windows" / "System32");
    }
    void TearDown() override { ::unsetenv("QELMONEX_FILE"); }
    // Installs a monitor library as System32\libqelmonex.so of the root.
    void Install(const char* file) const {
        // copy_file throws when the target exists, so a test can install only one library.
        fs::copy_file(file, root() / "c" / "Windows" / "System32" / "libqelmonex.so");
    }
    std::string Received() const {
        std::ifstream file(root() / "c" / "monitor.txt", std::ios::binary);
        std::stringstream s;
        s << file.rdbuf();
        return s.str();
    }
};

TEST_F(MonitorTest, LinesReachProtOutPieceByPiece) {
    Install(KAVIRA_QELMONEX);
    CDebugOutputMonitor2 out;
    ASSERT_TRUE(out.AttachMonitor("PC/SC Service"));
    out.Write("a\nb", TRUE);
    out.Write("\n", FALSE);
    out.WriteText("");
    // One record per ProtOut call, as tag, bar and piece, with a line break shown as \n. The first
    // Write makes four records, the second one, and the empty text none.
    EXPECT_EQ(Received(),
              "PC/SC Service|a\n"
              "PC/SC Service|\\n\n"
              "PC/SC Service|b\n"
              "PC/SC Service|\\n\n"
              "PC/SC Service|\\n\n");
    out.DetachMonitor();
    out.WriteText("after");
    EXPECT_EQ(Received().find("after"), std::string::npos);
}

TEST_F(MonitorTest, TagIsCutTo63Characters) {
    Install(KAVIRA_QELMONEX);
    CDebugOutputMonitor2 out;
    ASSERT_TRUE(out.AttachMonitor(std::string(100, 't').c_str()));
    out.WriteText("x");
    EXPECT_EQ(Received(), std::string(63, 't') + "|x\n");
}

// Here the library loads but the symbol lookup gives null, so AttachMonitor gives up before
// setting output_.
TEST_F(MonitorTest, LibraryWithoutTheExportLeavesTheChannelSilent) {
    Install(KAVIRA_QELMONEX_NOEXPORT);
    CDebugOutputMonitor2 out;
    EXPECT_FALSE(out.AttachMonitor("tag"));
    EXPECT_FALSE(out.IsAttached());
    out.WriteText("x");
    EXPECT_FALSE(fs::exists(root() / "c" / "monitor.txt"));
}

TEST_F(MonitorTest, MissingLibraryLeavesTheChannelSilent) {
    // Not in the current folder either: libraries come only from the fixed search folders.
    const fs::path here = fs::current_path();
    // Placed in what becomes the current folder, so a search there would find it and the attach
    // would succeed.
    fs::copy_file(KAVIRA_QELMONEX, root() / "libqelmonex.so");
    fs::current_path(root());
    CDebugOutputMonitor2 out;
    const BOOL attached = out.AttachMonitor("tag");
    // The current folder belongs to the whole process, so it is put back before the checks.
    fs::current_path(here);
    EXPECT_FALSE(attached);
    out.WriteText("x");
    EXPECT_FALSE(fs::exists(root() / "c" / "monitor.txt"));
}

}  // namespace
