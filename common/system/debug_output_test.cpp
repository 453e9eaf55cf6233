/*
 * Tests the base channel through subclasses that override only Flush, which keeps the base Write
 * and the number formatting in play. One override clears the pending text and records single
 * writes; the other leaves it, so the text accumulates. The last test covers the stopwatch on a
 * fake clock, where time moves only by Advance.
 */
#include "common/system/debug_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/perf_timer.h"
#include "testing/fake_clock.h"

namespace {

// Records what reaches the sink.
class RecordingOutput : public CDebugOutput {
public:
    // Clears as the base does, so each entry holds the text of one Write.
    BOOL Flush(std::string& pending) override {
        flushed.push_back(pending);
        pending.clear();
        return TRUE;
    }
    std::vector<std::string> flushed;
};

TEST(DebugOutput, WritersFormatAndChain) {
    RecordingOutput out;
    out.WriteText("a=").WriteDec(-7).WriteText(" ").WriteHexByte(10).WriteText(" ").WriteHexDword(10);
    out.FormatHex(0xBEEF, 6, TRUE).FormatDec(42, TRUE);
    // Null text returns before Flush and leaves no entry.
    out.WriteText(nullptr);
    EXPECT_EQ(out.flushed,
              (std::vector<std::string>{"a=", "-7", " ", "0A", " ", "0000000A", "00BEEF\n", "42\n"}));
    EXPECT_TRUE(out.HasOutput());
}

TEST(DebugOutput, ClearEmptiesThePendingText) {
    // A sink that keeps the text pending shows what <CLEAR> does.
    class Keeping : public CDebugOutput {
    public:
        BOOL Flush(std::string& pending) override {
            last = pending;
            return TRUE;
        }
        std::string last;
    } out;
    out.WriteText("abc").WriteText("def");
    EXPECT_EQ(out.last, "abcdef");
    // The command itself still reaches Flush, with empty text, which is why `last` becomes empty.
    out.WriteText("<CLEAR>");
    EXPECT_EQ(out.last, "");
    out.WriteText("x");
    EXPECT_EQ(out.last, "x");
}

TEST(DebugOutput, DummyTakesEverythingAndKeepsNothing) {
    CDebugOutputDummy out;
    EXPECT_FALSE(out.HasOutput());
    out.WriteText("anything").WriteDec(1);
    // The flag tells that Write took a text, not that a sink kept it.
    EXPECT_TRUE(out.HasOutput());
    EXPECT_TRUE(out.Close());
}

TEST(PerfTimer, MeasuresOnTheInjectableClock) {
    testing_support::FakeClock clock;
    CPerfTimer timer(TRUE);
    clock.Advance(250);
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(), 250.0);
    timer.Stop();
    clock.Advance(1000);  // stopped: time does not count
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(), 250.0);
    timer.Start();  // continues
    clock.Advance(50);
    // 250 before the stop plus 50 after it; the 1000 in between are left out.
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(), 300.0);
    CPerfTimer copy;
    // Assign takes over the elapsed time and the running state. The copy then stands alone: it
    // still reads 300 after the original is reset.
    copy.Assign(timer);
    EXPECT_TRUE(copy.IsRunning());
    timer.Start(TRUE);  // reset
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(), 0.0);
    EXPECT_DOUBLE_EQ(copy.ElapsedMs(), 300.0);
}

}  // namespace
