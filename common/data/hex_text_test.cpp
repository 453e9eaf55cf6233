#include "common/data/hex_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexTextTest, DigitsPairsAndFixedWords) {
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('G'), 0);
    EXPECT_EQ(HexPairToByte('A', '5'), 0xA5);
    EXPECT_EQ(HexStrToDword("0102A0FF"), 0x0102A0FFu);
    EXPECT_EQ(HexStrToDword("0102A0F"), 0xFFFFFFFFu);
    EXPECT_EQ(HexStrToWord("12AB"), 0x12AB);
    EXPECT_EQ(HexStrToWord("12AB0"), -1);
    EXPECT_EQ(HexStrToWordValue("90 00 11"), 0x9000);
    EXPECT_EQ(HexStrToWordValue("90"), 0);
}

TEST(HexTextTest, NumberTexts) {
    struct Case {
        const char* text;
        LONG value;
    } cases[] = {
        {"0x0000001F", 31}, {"0X0000001F", 0}, {" 42 ", 42},  {"-1", -1}, {"abc", 0},
        {"0xFFFFFFFF", -1}, {"0x1F", 0},       {"12abc", 12}, {"", 0},    {"99999999999", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNumberText(c.text), c.value) << c.text;
}

TEST(HexTextTest, ByteTriples) {
    EXPECT_EQ(ParseByteTriple("1,2,3"), 3 * 65536 + 2 * 256 + 1);
    EXPECT_EQ(ParseByteTriple("257,0,1"), 65536 + 1);
    EXPECT_EQ(ParseByteTriple("1,2"), -1);
    EXPECT_EQ(ParseByteTriple("1,,3"), -1);  // the second comma is searched two characters on
    EXPECT_EQ(ParseByteTriple("1,"), -1);
    EXPECT_EQ(ParseByteTriple(""), -1);
}

TEST(HexTextTest, RunExpansion) {
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"[3,255] 01", "FF FF FF 01"},
        {"[1,7]", "07"},
        {"[0,7]", "07"},
        {"[7]", "07"},         // no comma: one copy of the value
        {"[2,256]", "00 00"},  // the value's low byte
        {"A[2,1]", "A01 01"},
        {"[2,1", "[2,1"},  // no closing bracket: left as it is
        {"]x[2,1]", "]x01 01"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(ExpandHexRuns(c.text, out)) << c.text;
        EXPECT_EQ(out, c.expanded) << c.text;
    }
    std::string out;
    EXPECT_FALSE(ExpandHexRuns("[2000000000,1]", out));
    EXPECT_TRUE(out.empty());
}

TEST(HexTextTest, ReaderRewritesTheCallersTextAndReportsLeftovers) {
    BYTE buffer[8];
    struct Case {
        const char* text;
        DWORD room;
        BOOL result;
        const char* canonical;
    } cases[] = {
        {"0a 1b", 8, TRUE, "0A 1B"},
        {"ABC", 8, FALSE, "AB FF"},  // dangling digit
        {"ZZ", 8, TRUE, "00"},       // non-hex characters count 0
        {"[3,255]01", 8, TRUE, "FF FF FF 01"},
        {"01 02 03", 2, FALSE, "01 02"},  // room ran out before the text did
        {"[4,1]", 2, TRUE, "01 01"},      // a run is cut at the room without a flag
        {"", 8, TRUE, ""},
        {"0A\t1B ", 8, TRUE, "0A 1B"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        DWORD count = c.room;
        EXPECT_EQ(HexStrToByteArray(text, buffer, count), c.result) << c.text;
        EXPECT_EQ(text, c.canonical) << c.text;
    }
    // A run item without "]" or "," stops at once; bytes already written stay.
    std::string text = "01 [3";
    DWORD count = 8;
    EXPECT_FALSE(HexStrToByteArray(text, buffer, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0x01);
}

// The one-pass reader gives what expanding the runs and then reading the text gives, byte for byte
// and result for result, also where an odd digit puts the runs out of step.
TEST(HexTextTest, RunReaderMatchesExpandingThenReading) {
    const char* texts[] = {
        "",          "0a 1b",         "ABC",      "[3,255] 01",     "A[2,1]",    "A[2,1]B",
        "[2,1",      "01 [3",         "]x[2,1]",  "[0,7][7][-3,1]", "0A\t1B \n", "[2,5] \t [1,6]",
        "A [3,18] ", "1[1,2]3[2,4]5", "[2,1]\t0", "ZZ[2,171]",      "0[",        "\t",
    };
    for (const char* text : texts) {
        for (DWORD room : {0u, 1u, 2u, 3u, 5u, 64u}) {
            std::string expected;
            ASSERT_TRUE(ExpandHexRuns(text, expected));
            BYTE want[64] = {}, got[64] = {};
            DWORD wantCount = room, gotCount = room;
            const BOOL wantResult = HexStrToByteArray(expected, want, wantCount);
            EXPECT_EQ(ReadHexRunText(text, got, gotCount), wantResult) << text << " room " << room;
            ASSERT_EQ(gotCount, wantCount) << text << " room " << room;
            EXPECT_EQ(std::string(got, got + gotCount), std::string(want, want + wantCount)) << text;
        }
        EXPECT_EQ(ExpandedHexRunsLength(text), [&] {
            std::string expanded;
            ExpandHexRuns(text, expanded);
            return expanded.size();
        }()) << text;
    }
}

// A short text may name a huge run: the reader writes no more than its room and says the text
// held more.
TEST(HexTextTest, RunReaderStopsAtTheRoom) {
    BYTE buffer[4];
    DWORD count = sizeof buffer;
    EXPECT_FALSE(ReadHexRunText("[2147483647,1]", buffer, count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ExpandedHexRunsLength("[2147483647,1][2147483647,1]"), 2 * (3 * 2147483647ull - 1));
}

TEST(HexTextTest, WideConversions) {
    char16_t buffer[4];
    EXPECT_EQ(AnsiToWide(buffer, 4, "abcdef"), 3);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(AnsiToWide("\xE4"), u"\u00E4");
    EXPECT_EQ(WideToAnsi(u"\u00E4\u20AC"), "\xE4?");
    auto block = AnsiToWideAlloc("hi");
    EXPECT_EQ(std::u16string(block.get()), u"hi");
}

}  // namespace
