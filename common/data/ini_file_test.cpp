#include "common/data/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

class IniFileTest : public testing_support::TempRootTest {
protected:
    // Binary mode keeps "\r\n" and "\n" as given, which the line-end and size checks rely on.
    void Write(const std::string& content, const char* name = "u.ini") {
        std::filesystem::create_directories(root() / "c" / "cfg");
        std::ofstream(root() / "c" / "cfg" / name, std::ios::binary) << content;
    }
    std::string Read(const char* name = "u.ini") {
        std::ifstream in(root() / "c" / "cfg" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A failed ASSERT_TRUE returns from this helper, not from the calling test, which goes on.
    void OpenWith(const std::string& content) {
        Write(content);
        ASSERT_TRUE(ini.Open("C:\\cfg\\u.ini"));
    }
    CIniFile ini;
};

TEST_F(IniFileTest, KeysBeforeAnySection) {
    OpenWith("a=1");
    std::string value;
    EXPECT_EQ(ini.GetString(nullptr, "a", "", value), 1u);
    EXPECT_EQ(value, "1");
    // There are no leading comments here, so the key becomes the first line, ahead of "a=1".
    ini.InsertKey(nullptr, "b", "2");
    EXPECT_EQ(ini.GetInt(nullptr, "b", 0), 2);
    OpenWith("; head\r\n;more\r\n[S]\r\nk=1");
    ini.InsertKey(nullptr, "x", "y");  // after the leading comments
    ini.SeekToBegin();
    std::vector<std::string> lines;
    while (ini.ReadLine()) lines.push_back(ini.GetLine());
    EXPECT_EQ(lines, (std::vector<std::string>{"; head", ";more", "x = y", "[S]", "k=1"}));
}

TEST_F(IniFileTest, LastDuplicateWinsAndNamesIgnoreCase) {
    OpenWith("[S]\r\nk=1\r\nk = 2\r\n[T]\r\nk=3\r\n");
    std::string value = "unchanged";
    ini.GetString("s", "K", nullptr, value);
    EXPECT_EQ(value, "2");
    // The header "[S]" and its CR LF take bytes 0 to 4.
    EXPECT_EQ(ini.FindKey("S", "k"), 5);  // the offset of the first k line
    std::map<std::string, std::string> section;
    EXPECT_TRUE(ini.GetSection("S", section));  // another section follows
    EXPECT_EQ(section, (std::map<std::string, std::string>{{"k", "2"}}));
    EXPECT_FALSE(ini.GetSection("T", section));  // the file ends
    std::vector<std::string> keys;
    ini.GetKeyNames("S", keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"k", "k"}));
    EXPECT_EQ(ini.GetInt("S", "missing", 77), 77);
    EXPECT_EQ(ini.GetString("S", "missing", "dflt", value), 4u);
    EXPECT_EQ(value, "dflt");
}

TEST_F(IniFileTest, LineGrammar) {
    // The three line tests are independent, so ";a=b" is both a comment and a key line. "a=" fails
    // for having two characters, "=ab" for having nothing before the sign.
    struct Case {
        const char* line;
        bool comment, header, keyValue;
    } cases[] = {
        {"; x", true, false, false}, {";a=b", true, false, true},  {"[S]", false, true, false},
        {"[]", false, true, false},  {"[", false, false, false},   {"a=", false, false, false},
        {"a=b", false, false, true}, {"=ab", false, false, false}, {"text", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ini.IsComment(c.line), c.comment) << c.line;
        EXPECT_EQ(ini.IsSectionHeader(c.line), c.header) << c.line;
        EXPECT_EQ(ini.IsKeyValueLine(c.line), c.keyValue) << c.line;
    }
    EXPECT_EQ(ini.GetSectionOfLine("[ Name ]"), "Name");
    EXPECT_EQ(ini.GetKeyOfLine(" k = v = w"), "k");
    EXPECT_EQ(ini.GetValueOfLine("k = v = w"), "v = w");
    EXPECT_THROW(ini.GetKeyOfLine("[S]"), CNotSupportedException);
    EXPECT_THROW(ini.GetSectionOfLine("k=v"), CNotSupportedException);
}

TEST_F(IniFileTest, LineEnds) {
    // The CR after a is not followed by LF and stays. Of the two after "c=2", the first joins the
    // line and is trimmed off, while the second ends the line together with the LF.
    OpenWith("a\rb=1\nc=2\r\r\n[S]\r\n");
    std::vector<std::string> lines;
    while (ini.ReadLine()) lines.push_back(ini.GetLine());
    EXPECT_EQ(lines, (std::vector<std::string>{"a\rb=1", "c=2", "[S]"}));
    // 5000 letters, the sign and byte 0xFF make 5002; the last byte must not be trimmed as white
    // space.
    OpenWith(std::string(5000, 'x') + "=\xFF\r\n");
    ASSERT_TRUE(ini.ReadLine());
    EXPECT_EQ(ini.GetLine().size(), 5002u);
}

TEST_F(IniFileTest, MissingSectionsThrowBadSeek) {
    OpenWith("[S]\r\nk=1\r\n");
    std::string value;
    // The first four calls fail on the missing section, the last on a missing key in a section
    // that exists.
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { ini.SeekToSection("T"); }, [&] { ini.GetString("T", "k", "", value); },
             [&] { ini.GetInt("T", "k", 0); }, [&] { ini.KeyExists("T", "k"); },
             [&] { ini.DeleteKey("S", "nope", TRUE); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, CFileException::badSeek);
            EXPECT_EQ(e.m_lOsError, -1);
        }
    }
    EXPECT_FALSE(ini.SectionExists("T"));
    EXPECT_TRUE(ini.SectionExists("s"));
}

TEST_F(IniFileTest, WritingKeysAndSections) {
    OpenWith("[S]\r\nk = 1\r\n");
    ini.WriteString("T", "x", "5");
    EXPECT_EQ(ini.GetInt("T", "x", 0), 5);
    ini.WriteString("S", "k", "9");  // replaced in place
    // Goes directly under the header, hence n ahead of k in the file; the blank line before [T]
    // comes from AppendSection.
    ini.WriteString("S", "n", "new");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(Read(), "[S]\r\nn = new\r\nk = 9\r\n\r\n[T]\r\nx = 5\r\n");

    OpenWith("[S]\r\nk = 1\r\n");
    ini.WriteString("T", "x", "5");
    EXPECT_EQ(ini.Save(), TRUE);
    EXPECT_EQ(Read(), "[S]\r\nk = 1\r\n\r\n[T]\r\nx = 5\r\n");  // the appended section
}

TEST_F(IniFileTest, DeletingKeysAndSections) {
    OpenWith("[S]\r\nk = 1\r\nj=2\r\n[E]\r\n[T]\r\nm=3\r\n[S]\r\nk=4\r\n");
    ini.DeleteKey("S", "k", FALSE);
    std::string value;
    ini.GetString("S", "; k", "", value);
    EXPECT_EQ(value, "1");  // the commented line still reads as a key line
    ini.DeleteKey("S", "j", TRUE);
    EXPECT_FALSE(ini.KeyExists("S", "j"));
    // E goes. The first S stays because "; k = 1" still counts as a key line.
    ini.RemoveEmptySections();
    std::vector<std::string> sections;
    ini.GetSectionNames(sections);
    EXPECT_EQ(sections, (std::vector<std::string>{"S", "T", "S"}));
    // Removes both sections named S, not just the first.
    ini.WriteString("S", nullptr, "");  // key null: the section goes
    ini.GetSectionNames(sections);
    EXPECT_EQ(sections, (std::vector<std::string>{"T"}));
    ini.WriteString("T", "m", nullptr);  // value null: the key goes
    EXPECT_TRUE(ini.IsSectionEmpty("T"));
}

TEST_F(IniFileTest, SaveWritesOnlyChangesAndKeepsABackup) {
    OpenWith("[S]\r\nk=1\r\n");
    EXPECT_FALSE(ini.IsModified());
    // With nothing to write, Save returns before the backup, so no .bak file appears.
    EXPECT_FALSE(ini.Save(TRUE));
    EXPECT_FALSE(std::filesystem::exists(root() / "c" / "cfg" / "u.ini.bak"));
    ini.WriteString("S", "k", "2");
    EXPECT_TRUE(ini.IsModified());
    EXPECT_TRUE(ini.Save(TRUE));
    EXPECT_EQ(Read("u.ini.bak"), "[S]\r\nk=1\r\n");
    EXPECT_EQ(Read(), "[S]\r\nk = 2\r\n");
    CFileStatus status;
    EXPECT_TRUE(ini.GetStatus(status));
    // Five bytes for the header line and seven for "k = 2" with its line end.
    EXPECT_EQ(status.m_size, 12u);

    // Another program changed the file meanwhile: Save compares against its version.
    Write("[S]\r\nk = 3\r\n");
    EXPECT_TRUE(ini.Save());
    EXPECT_EQ(Read(), "[S]\r\nk = 2\r\n");
}

TEST_F(IniFileTest, OpenAndCreateReportFileErrors) {
    CFileException error;
    // The folder cfg does not exist yet, which gives badPath; Write creates it, and the same call
    // then reports fileNotFound.
    EXPECT_FALSE(ini.Open("C:\\cfg\\none.ini", &error));
    EXPECT_EQ(error.m_cause, CFileException::badPath);
    Write("");
    EXPECT_FALSE(ini.Open("C:\\cfg\\none.ini", &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(error.m_strFileName, "C:\\cfg\\none.ini");

    ASSERT_TRUE(ini.Create("C:\\cfg\\new.ini", &error));
    EXPECT_EQ(Read("new.ini"), "  ");
    EXPECT_EQ(ini.GetPathName(), "C:\\cfg\\new.ini");
    ini.Close();
    EXPECT_FALSE(ini.HasPathName());
    EXPECT_FALSE(ini.Create("C:\\nowhere\\new.ini", &error));
    // Close emptied the path and the failed Create stopped before Open, so Load has no path to
    // read.
    EXPECT_THROW(ini.Load(), CFileException);
}

}  // namespace
