/*
 * Pins which version texts set which parts, how a version is written and how two of them compare.
 * Parsing starts from a record filled with 99, so a part that the text leaves alone can be told
 * from one set to 0.
 */
#include "common/data/su_version.h"

#include <gtest/gtest.h>

namespace {

CSuVersion Filled(BYTE fill) {
    CSuVersion v;
    v.m_nMajor = v.m_nMinor = v.m_nBuild = v.m_nServicePack = fill;
    return v;
}

TEST(SuVersionTest, Parse) {
    // "x.y" has no digits and gives zeros, whereas an empty part stops the parse. "3, 99, 7, 12"
    // has no dots, so it is a single part that reads as 3.
    struct Case {
        const char* text;
        int major, minor, build, sp;  // 99: the former value stays
    } cases[] = {
        {"7.4.3 SP 1", 7, 4, 3, 1}, {"7.4.3.1", 7, 4, 3, 1},     {"7.4.3", 7, 4, 3, 99},
        {"7.4.3SP2", 7, 4, 3, 2},   {"7.4.3 sp 2", 7, 4, 3, 99}, {"", 99, 99, 99, 99},
        {".7.4", 99, 99, 99, 99},   {"7.260.1", 7, 4, 1, 99},    {"1.2.3.4.5.6", 1, 2, 3, 4},
        {"7..4", 7, 99, 99, 99},    {"x.y", 0, 0, 99, 99},       {"3, 99, 7, 12", 3, 99, 99, 99},
    };
    for (const auto& c : cases) {
        CSuVersion v = Filled(99);
        v.Parse(c.text);
        EXPECT_EQ(v.m_nValid, 1) << c.text;
        EXPECT_EQ(v.m_nMajor, c.major) << c.text;
        EXPECT_EQ(v.m_nMinor, c.minor) << c.text;
        EXPECT_EQ(v.m_nBuild, c.build) << c.text;
        EXPECT_EQ(v.m_nServicePack, c.sp) << c.text;
    }
}

TEST(SuVersionTest, FormatAndCompare) {
    CSuVersion v;
    EXPECT_EQ(v.m_nValid, 0);
    v.Parse("7.4.3.0");
    // A service pack of 0 is left out of the text.
    EXPECT_EQ(v.Format(), "7.4.3");
    v.m_nServicePack = 2;
    EXPECT_EQ(v.Format(), "7.4.3 SP 2");
    v.m_nMajor = 255;
    EXPECT_EQ(v.Format(), "255.4.3 SP 2");

    auto parsed = [](const char* text) {
        CSuVersion p;
        p.Parse(text);
        return p;
    };
    // Build 3 against 2 decides before the service packs 0 and 9 are looked at.
    EXPECT_TRUE(parsed("7.4.3.0").IsGreater(parsed("7.4.2.9")));
    // Equal versions are not greater.
    EXPECT_FALSE(parsed("7.4.3.1").IsGreater(parsed("7.4.3.1")));
    EXPECT_FALSE(parsed("7.4.3.0").IsGreater(parsed("7.4.3.1")));
    EXPECT_TRUE(parsed("8.0.0.0").IsGreater(parsed("7.255.255.255")));
    EXPECT_TRUE(parsed("7.4.3.1").IsEqual(parsed("7.4.3 SP 1")));
    EXPECT_FALSE(parsed("7.4.3.1").IsEqual(parsed("7.4.3.2")));
}

TEST(SuVersionTest, FormatModuleVersion) {
    // 0x12 splits into the nibbles 1 and 2.
    EXPECT_EQ(FormatModuleVersion(0x12, 7), "1.2.7");
    EXPECT_EQ(FormatModuleVersion(0xF0, 0), "15.0.0");
    EXPECT_EQ(FormatModuleVersionRev(0x12, 7), "1.2 Rev. 7");
}

}  // namespace
