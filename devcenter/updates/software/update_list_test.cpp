/*
 * Checks the reading of the update list, the version texts and the checksum functions on small
 * files written below a temporary root. The tests write a file through the fixture's Write and
 * pass the Windows path it returns to the function concerned. One sample list serves the offers
 * and the general section together; the version texts need no file. Failures are told apart by the
 * exception type and its cause or code, since callers depend on these.
 */
#include "devcenter/updates/software/update_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "testing/temp_root.h"

namespace {

class UpdateListTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { std::filesystem::create_directories(root() / "c"); }

    // The temporary stream is closed at the end of its statement, so the file is complete on disk
    // before its path is returned.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(root() / "c" / name, std::ios::binary) << bytes;
        return "C:\\" + name;
    }
};

// The sample mixes what the reader must accept: both kinds of line ends, a comment line, blanks
// around "=", a key in lower case, a repeated key and a language key without a value.
const char kList[] =
    "; the maker's list\r\n"
    "[GENERAL]\r\n"
    "VERSION = 7.5.0\r\n"
    "URL=http://h/dm.vrnx\r\n"
    "LOCAL_FILE=dm.vrnx\r\n"
    "SIZE=1234\r\n"
    "SCHEMA=9\r\n"
    "[cardsvc]\n"
    "COMPNAME=Card service\n"
    "COMPNAME_EN=\n"
    "DESC=Beschreibung\n"
    "DESC_EN=Description\n"
    "VERSION=1.2.4\n"
    "sp=2\n"
    "URL=http://h/c.vrnx\n"
    "LOCAL_FILE=c.vrnx\n"
    "DESCHIGH=40\n"
    "SIZE=77\n"
    "SIZE=78\n"
    "CRC=26:39:f4:cb\n"
    "REBOOT=1\n"
    "[Plain]\n"
    "COMPNAME=Plain\n"
    "COMPNAME_EN=Plain EN\n"
    "VERSION=2.0.0\n"
    "SP=0\n";

TEST_F(UpdateListTest, OffersAreReadPerComponentWithLanguageFallbacksAndMissingSections) {
    const std::string path = Write("versions.dat", kList);
    // "CARDSVC" and "plain" differ in case from their sections and must still be found; "absent"
    // has no section and stands between the two, so the loop must go on after it.
    std::vector<CUpdateListEntry> entries = {
        {"CARDSVC", "old", {}}, {"absent", "kept", {}}, {"plain", "x", {}}};
    ASSERT_TRUE(LoadUpdateInfo(path, "EN", entries));

    const CComponentUpdateInfo& svc = entries[0].m_offer;
    EXPECT_EQ(entries[0].m_strDisplayName, "Card service");  // empty language name falls back
    EXPECT_EQ(svc.m_strDescription, "Description");
    EXPECT_EQ(svc.m_strVersion, "1.2.4 SP 2");
    EXPECT_EQ(svc.m_nServicePack, 2);
    EXPECT_EQ(svc.m_strUrl, "http://h/c.vrnx");
    EXPECT_EQ(svc.m_strLocalFile, "c.vrnx");
    EXPECT_EQ(svc.m_nDescHeight, 40);
    EXPECT_EQ(svc.m_nSize, 78u);  // the last of a repeated key counts
    EXPECT_EQ(svc.m_strCrc, "26:39:f4:cb");
    EXPECT_EQ(svc.m_nReboot, 1);
    EXPECT_EQ(svc.m_nState, 0);

    EXPECT_EQ(entries[1].m_offer.m_nState, CComponentUpdateInfo::kStateNotRead);
    EXPECT_EQ(entries[1].m_offer.m_strVersion, "");
    EXPECT_EQ(entries[1].m_strDisplayName, "kept");

    EXPECT_EQ(entries[2].m_strDisplayName, "Plain EN");
    EXPECT_EQ(entries[2].m_offer.m_strVersion, "2.0.0");  // SP 0: no suffix
    EXPECT_EQ(entries[2].m_offer.m_nServicePack, 0);

    CUpdateListGeneral general;
    ASSERT_TRUE(ReadGeneralSection(path, general));
    EXPECT_EQ(general.m_strVersion, "7.5.0");
    EXPECT_EQ(general.m_strLocalFile, "dm.vrnx");
    EXPECT_EQ(general.m_nSize, 1234u);
    EXPECT_EQ(general.m_nSchema, 9);
}

TEST_F(UpdateListTest, MissingListOrGeneralSectionThrowsTheFileException) {
    std::vector<CUpdateListEntry> entries = {{"a", "", {}}};
    CUpdateListGeneral general;
    EXPECT_THROW(LoadUpdateInfo("C:\\none.dat", "DE", entries), CFileException);
    EXPECT_THROW(ReadGeneralSection("C:\\none.dat", general), CFileException);
    const std::string path = Write("v.dat", "[a]\nVERSION=1.0.0\n");
    try {
        // The list opens this time, so the exception comes from the first read in the missing
        // section; its cause badSeek tells this from a list that cannot be opened.
        ReadGeneralSection(path, general);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::badSeek);
    }
}

TEST(ParseVersion3Test, ExactlyThreePartsAndStarsForTheHighest) {
    // The number of a part ends at the first character that is no digit, so "3 SP 1" counts as 3
    // and letters count as 0. The expected numbers of the FALSE rows are what had been stored
    // before the parsing gave up.
    struct Case {
        const char* text;
        BOOL ok;
        int major, minor, build;
    } cases[] = {
        {"1.2.3", TRUE, 1, 2, 3},
        {"7.4.3 SP 1", TRUE, 7, 4, 3},
        {"7.4.3.1", FALSE, 7, 4, 3},
        {"1.2", FALSE, 1, 2, 0},
        {"", FALSE, 0, 0, 0},
        {".1.2.3", FALSE, 0, 0, 0},
        {"*. *.*", TRUE, 255, 255, 255},
        {"a.b.c", TRUE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CSuVersion v;
        EXPECT_EQ(ParseVersion3(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v.m_nMajor, c.major) << c.text;
        EXPECT_EQ(v.m_nMinor, c.minor) << c.text;
        EXPECT_EQ(v.m_nBuild, c.build) << c.text;
    }
    // "*" is stored as 255 and so beats 254 in the comparison.
    CSuVersion stars, any;
    ParseVersion3("*.*.*", stars);
    ParseVersion3("254.254.254", any);
    EXPECT_TRUE(stars.IsGreater(any));
}

TEST_F(UpdateListTest, Crc32IsLowByteFirstAndItsTextIsReadLeniently) {
    const std::string digits = Write("digits", "123456789");
    const std::string empty = Write("empty", "");
    // As a number this checksum is CBF43926; the bytes come lowest first, which is also the order
    // of the list's text.
    EXPECT_EQ(ComputeFileCrc32(digits), std::string("\x26\x39\xF4\xCB"));
    EXPECT_EQ(ComputeFileCrc32(empty), std::string(4, '\0'));
    // Case and separators do not matter, and a fifth byte is ignored.
    for (const char* text : {"26:39:F4:CB", "26:39:f4:cb", "26 39 F4 CB", "2639F4CB", "26:39:F4:CB:99"})
        EXPECT_TRUE(CheckFileCrc32(digits, text)) << text;
    // In turn: one wrong byte, the reversed byte order, no text, and a short text whose missing
    // bytes count as zero.
    for (const char* text : {"26:39:F4:CC", "CB:F4:39:26", "", "26:39"})
        EXPECT_FALSE(CheckFileCrc32(digits, text)) << text;
    EXPECT_TRUE(CheckFileCrc32(empty, "00:00:00:00"));
    // The same missing file gives FALSE here but an exception from ComputeFileCrc32 below, with
    // the code for opening and not the one for reading.
    EXPECT_FALSE(CheckFileCrc32("C:\\missing", "00:00:00:00"));
    try {
        ComputeFileCrc32("C:\\missing");
        FAIL() << "no exception";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrCrcOpenFile);
    }
}

}  // namespace
