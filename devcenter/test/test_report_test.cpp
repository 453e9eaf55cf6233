// The test report's pieces: the client name in a file name, the reader database export in place of
// EXT_DATA, the saved text and its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "devcenter/test/test_report.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/scard/reader_database.h"
#include "testing/temp_root.h"

namespace {

// The expected names show the dot rule at work: in "../" the first dot stays, while the second dot
// and the slash each become an underscore. The last client name ends at its embedded NUL, because
// it is passed as a C string, so the "c" never arrives.
TEST(TestReportNameTest, ClientNameKeepsOnlyFileNameCharacters) {
    const struct {
        const char* client;
        const char* file;
    } cases[] = {
        {"", "su_test_wts_.xml"},
        {"PC-17_a.b", "su_test_wts_PC-17_a.b.xml"},
        {"../../etc/x", "su_test_wts_.__.__etc_x.xml"},
        {"..\\..\\x", "su_test_wts_.__.__x.xml"},
        {"<a href=\"x\">&", "su_test_wts__a_href__x___.xml"},
        {"a\nb\0c", "su_test_wts_a_b.xml"},
    };
    for (const auto& c : cases) {
        const std::string name = test_report::ReportFileName(true, c.client);
        EXPECT_EQ(name, c.file) << c.client;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(".."), std::string::npos);
    }
    // A local session ignores the client name altogether, even a hostile-looking one.
    EXPECT_EQ(test_report::ReportFileName(false, "../x"), "su_test.xml");
}

TEST(TestReportTextTest, LanguageFormatsTakeTheValuesInOrderAndNothingMore) {
    // The "%s" inside the second value must come out as it is: values are copied, not scanned for
    // conversions, so "5" still lands in "(%d)".
    EXPECT_EQ(test_report::FormatText("%s: %s (%d)", {"a", "b%s", "5"}), "a: b%s (5)");
    // One value for three conversions: the two left over give nothing, but the spaces around them
    // remain, hence three spaces before "100%".
    EXPECT_EQ(test_report::FormatText("x %d %s %04X 100%%", {"1"}), "x 1   100%");
    EXPECT_EQ(test_report::Hex(0x8010000B), "0x8010000B");
}

using TestReportFilesTest = testing_support::TempRootTest;

// A reader name holding markup stays text inside the report, and the report is one document with the
// export where EXT_DATA stood.
TEST_F(TestReportFilesTest, ReaderDatabaseExportIsWrittenAsMarkupSafeXml) {
    scard::ReaderDatabase database;
    // Name and device both hold markup, to test escaping in an attribute and in element data. The
    // two groups exercise the joining of a multi-string's parts.
    ASSERT_EQ(database.Store({"Card <Reader> & \"1\"", "dev</KEY>", {"SCard$DefaultReaders", "G2"}}), ERROR_SUCCESS);
    CXmlFile report;
    report.AddElem("TEST_DATA");
    report.IntoElem();
    report.AddElem("SYSTEM", "s");
    // Left empty so that it is written in the short form that ReportText searches for; SYSTEM and
    // FILES around it show that its neighbours survive the replacement.
    report.AddElem("EXT_DATA");
    report.AddElem("FILES", "f");
    const std::string text =
        test_report::ReportText(report, test_report::DocumentBody(test_report::ExportReaderDatabase()));
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the text begins with the declaration. It is cut off below before the rest is parsed again.
    ASSERT_EQ(text.rfind(CXmlFile::kDeclaration, 0), 0u);
    CXmlFile parsed;
    ASSERT_TRUE(parsed.SetDoc(text.substr(std::string(CXmlFile::kDeclaration).size()))) << text;
    ASSERT_TRUE(parsed.FindElem("TEST_DATA"));
    parsed.IntoElem();
    ASSERT_TRUE(parsed.FindElem("SYSTEM"));
    ASSERT_TRUE(parsed.FindElem("CALAIS")) << text;
    EXPECT_EQ(parsed.GetAttrib("KEY"), test_report::kReaderDatabaseKey);
    parsed.IntoElem();
    ASSERT_TRUE(parsed.FindElem("KEY"));
    EXPECT_EQ(parsed.GetAttrib("NAME"), "Card <Reader> & \"1\"");
    parsed.IntoElem();
    std::map<std::string, std::string> values;
    while (parsed.FindElem("VALUE")) values[parsed.GetAttrib("NAME")] = parsed.GetData();
    EXPECT_EQ(values["Device"], "dev</KEY>");
    EXPECT_EQ(values["Groups"], "SCard$DefaultReaders|G2");
    // Leaves KEY and then CALAIS, back to the level of TEST_DATA's children, where FILES must
    // still be found.
    parsed.OutOfElem();
    parsed.OutOfElem();
    EXPECT_TRUE(parsed.FindElem("FILES"));
    EXPECT_FALSE(parsed.FindElem("EXT_DATA"));
}

TEST_F(TestReportFilesTest, LogFilesAreReplacedWholeAndOnlyInAFolderThatIsThere) {
    // The drive letter maps to the folder "c" under the temporary root, so C:\Log in the calls
    // below is this folder.
    std::filesystem::create_directories(root() / "c" / "Log");
    std::string why;
    ASSERT_TRUE(test_report::WriteLogFile("C:\\Log", "su_test.xml", "one", why)) << why;
    // The second write goes to an existing file, and the content must be "two" alone, with nothing
    // left of "one".
    ASSERT_TRUE(test_report::WriteLogFile("C:\\Log", "su_test.xml", "two", why)) << why;
    std::ifstream in(root() / "c" / "Log" / "su_test.xml");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "two");
    EXPECT_FALSE(test_report::WriteLogFile("C:\\Missing", "su_test.xml", "x", why));
}

// A folder that is not the user's to write sends his report to his own folder; a broken machine folder
// (a file in its place) or another failure does not.
TEST_F(TestReportFilesTest, OnlyAFolderTheUserMayNotWriteOrMakeRefusesHim) {
    std::filesystem::create_directories(root() / "c");
    std::ofstream(root() / "c" / "Taken") << "a file where a folder belongs";
    // Missing and Taken carry the same error number and differ only in what is on disk: nothing
    // for the first, a plain file for the second. C:\Log is not created here, so its two rows show
    // that access denied refuses, and a full disk does not, whatever the folder's state. The
    // device path maps to no folder at all, so it is no refusal either.
    const struct {
        const char* folder;
        DWORD error;
        bool refuses;
    } cases[] = {
        {"C:\\Log", ERROR_ACCESS_DENIED, true},      {"C:\\Missing", ERROR_PATH_NOT_FOUND, true},
        {"C:\\Taken", ERROR_PATH_NOT_FOUND, false},  {"C:\\Log", ERROR_DISK_FULL, false},
        {"\\\\.\\Log", ERROR_PATH_NOT_FOUND, false},
    };
    for (const auto& c : cases) EXPECT_EQ(test_report::RefusesUser(c.folder, c.error), c.refuses) << c.folder << " " << c.error;
}

}  // namespace
