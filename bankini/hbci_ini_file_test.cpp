/*
 * Checks CHbciIniFile on real files in a temporary folder tree, byte for byte. A test puts raw
 * text on disk, opens it through the class, runs one or more edits, saves, and compares the result
 * with the whole expected text, so stray line ends and moved lines fail as surely as wrong values.
 * Two tables of cases cover edits of plain and of indented files. The remaining tests cover the
 * active-reader queries, read-only use, files that must be refused, and foreign content that has
 * to survive an add followed by a remove.
 */
#include "bankini/hbci_ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The lines of one reader section as the tool writes them, without the empty line before it.
std::string Section(const std::string& name, const std::string& readerName, int port, bool bits32) {
    // The same digits go into the Standard value and the DLL name, so true gives CTAPI32 with
    // ctcore32.DLL. The section name is passed in whole and must already end in the matching 16 or
    // 32.
    std::string bits = bits32 ? "32" : "16";
    return "[" + name + "]\r\nStandard=CTAPI" + bits + "\r\nCompanyName=VARNOX\r\nReaderName=" + readerName +
           "\r\nPort=" + std::to_string(port) + "\r\nB1-Reader=0\r\nCtDllName=C:\\Windows\\System32\\ctcore" +
           bits + ".DLL\r\nPinEntry=2\r\n";
}

// Fixture in which root()/c/Windows plays the Windows folder, so that the path CHbciIniFile works
// out and FilePath() mean the same file. The helpers write and read that file directly, without
// the class under test.
class HbciIniFileTest : public testing_support::TempRootTest {
protected:
    // The folder has to exist beforehand: Open(FALSE) creates a missing file but fails when the
    // folder is missing, as MissingWindowsFolderIsNotAnOpenFile shows.
    void SetUp() override { fs::create_directories(WindowsFolder()); }
    fs::path WindowsFolder() const { return root() / "c" / "Windows"; }
    fs::path FilePath() const { return WindowsFolder() / "hbcikrnl.ini"; }

    void WriteFile(const std::string& text) const {
        // Binary mode keeps \r\n and bare \n as given; text mode on Windows would expand each \n
        // and spoil the comparisons. Opening also truncates, so a table case never sees what the
        // case before it left.
        std::ofstream out(FilePath(), std::ios::binary);
        out << text;
    }
    std::string ReadFile() const {
        // A missing file yields an empty string here, not an error, so tests that care about
        // existence ask fs::exists.
        std::ifstream in(FilePath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Opens for writing, edits, saves; the file as it then is.
    std::string Edit(const std::function<void(CHbciIniFile&)>& edit) const {
        // A fresh object for each call means that consecutive edits in one test pass through the
        // disk, not through text kept in memory.
        CHbciIniFile ini;
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot stand in a function that returns a string.
        EXPECT_TRUE(ini.Open(FALSE));
        edit(ini);
        // Save has to come before ReadFile: the edits exist only in the object's text until then.
        EXPECT_TRUE(ini.Save());
        return ReadFile();
    }
};

// Starts from no file, so the [CardReader] header has to be made as well. The reader lines come
// out as 16 above 32 while the sections come as 32 before 16: lines go in directly below the
// header, sections are appended at the end.
TEST_F(HbciIniFileTest, UsbReaderActiveWith32BitOnAMissingFile) {
    ASSERT_FALSE(fs::exists(FilePath()));
    std::string text =
        Edit([](CHbciIniFile& ini) { ini.AddReader("KAVIRA-USB", "Kavira USB", 52, FALSE, TRUE, TRUE); });
    // The first empty line ends the [CardReader] body, none stands between the two sections, and
    // one more closes the file.
    EXPECT_EQ(text, "[CardReader]\r\nKAVIRA-USB16=Active\r\nKAVIRA-USB32=Active\r\n\r\n" +
                        Section("KAVIRA-USB32", "Kavira USB", 52, true) +
                        Section("KAVIRA-USB16", "Kavira USB", 52, false) + "\r\n");
}

// Each case gives the file before, the edit and the whole file after. Whether other readers lose
// Active depends on the 32-bit flag: with it, OtherCT=Active and KAVIRA-KB16=active both become
// Installed; with 16 bit alone OtherCT stays Active. The maker's entries are matched in any letter
// case, so "Varnox Kavira USB 0" and "[VARNOX KAVIRA USB 0]" both go, while KAVIRA-USB16 stays
// because its line does not hold the maker's name.
TEST_F(HbciIniFileTest, EditsOfReaderEntries) {
    const std::string kb16 = Section("KAVIRA-KB16", "Kavira Keyboard", 50, false);
    const std::string lpt32 = Section("KAVIRA-LPT32", "Kavira LPT", 51, true);
    const std::string lpt16 = Section("KAVIRA-LPT16", "Kavira LPT", 51, false);
    const std::string other = "[OtherCT]\r\nCtDllName=other.dll\r\nPort=1\r\n";
    const std::string usb32 = Section("KAVIRA-USB32", "Kavira USB", 52, true);
    const std::string usb16 = Section("KAVIRA-USB16", "Kavira USB", 52, false);
    struct Case {
        const char* what;
        std::string before;
        std::function<void(CHbciIniFile&)> edit;
        std::string after;
    } cases[] = {
        {"an active 32 section makes every other entry installed",
         "[CardReader]\r\nOtherCT=Active\r\nKAVIRA-KB16=active\r\n\r\n" + other,
         [](CHbciIniFile& ini) { ini.AddReader("KAVIRA-USB", "Kavira USB", 52, FALSE, TRUE, TRUE); },
         "[CardReader]\r\nKAVIRA-USB16=Active\r\nKAVIRA-USB32=Active\r\nOtherCT=Installed\r\n"
         "KAVIRA-KB16=Installed\r\n\r\n" +
             other + "\r\n" + usb32 + usb16 + "\r\n"},
        {"an active 16 section alone leaves the others active",
         "[CardReader]\r\nOtherCT=Active\r\n\r\n" + other,
         [](CHbciIniFile& ini) { ini.AddReader("KAVIRA-USB", "Kavira USB", 52, FALSE, TRUE, FALSE); },
         "[CardReader]\r\nKAVIRA-USB16=Active\r\nOtherCT=Active\r\n\r\n" + other + "\r\n" + usb16 + "\r\n"},
        {"adding a present reader moves its sections to the end and its line to the top",
         "[CardReader]\r\nOtherCT=Installed\r\nKAVIRA-KB16=Active\r\n\r\n" + kb16 + "\r\n" + other,
         [](CHbciIniFile& ini) { ini.AddReader("KAVIRA-KB", "Kavira Keyboard", 50, FALSE, FALSE, FALSE); },
         "[CardReader]\r\nKAVIRA-KB16=Installed\r\nOtherCT=Installed\r\n\r\n" + other + "\r\n" + kb16 +
             "\r\n"},
        {"removing a reader takes both sections and both lines",
         "[CardReader]\r\nKAVIRA-LPT32=Active\r\nOtherCT=Installed\r\nKAVIRA-LPT16=Active\r\n\r\n" + lpt32 +
             "\r\n" + other + "\r\n" + lpt16 + "\r\n",
         [](CHbciIniFile& ini) { ini.RemoveReader("KAVIRA-LPT"); },
         "[CardReader]\r\nOtherCT=Installed\r\n\r\n" + other + "\r\n"},
        {"names that only contain a reader's name are left whole",
         "[CardReader]\r\nMYKAVIRA-LPT16=Active\r\nProActive=Active\r\nKAVIRA-LPT16=Installed\r\n\r\n"
         "[MYKAVIRA-LPT16]\r\nNote=[KAVIRA-LPT16]\r\n",
         [](CHbciIniFile& ini) {
             // The key and the header must match as a whole. MYKAVIRA-LPT16 ends in the removed
             // name and the Note value holds it in brackets, yet only the KAVIRA-LPT16 line goes.
             ini.RemoveReader("KAVIRA-LPT");
             // The last TRUE makes the entry exclusive: other Active values turn to Installed. In
             // ProActive=Active only the value may change, so the result is ProActive=Installed
             // with its key intact.
             ini.RegisterReader("KAVIRA-KB16", TRUE, TRUE);
         },
         "[CardReader]\r\nKAVIRA-KB16=Active\r\nMYKAVIRA-LPT16=Installed\r\nProActive=Installed\r\n\r\n"
         "[MYKAVIRA-LPT16]\r\nNote=[KAVIRA-LPT16]\r\n"},
        {"the maker's PC/SC entries go, other entries stay",
         "[CardReader]\r\nVarnox Kavira USB 0=Active\r\nOtherCT=Installed\r\nKAVIRA-USB16=Installed\r\n"
         "VARNOX Kavira LPT 0=Installed\r\n\r\n[VARNOX KAVIRA USB 0]\r\nPort=1\r\n\r\n" +
             other + "\r\n[Varnox Kavira LPT 0]\r\nPort=2\r\n",
         [](CHbciIniFile& ini) { ini.RemoveAllMakerEntries(); },
         "[CardReader]\r\nOtherCT=Installed\r\nKAVIRA-USB16=Installed\r\n\r\n" + other + "\r\n"},
        {"a [CardReader] header on the last line gets its line end", other + "[cardreader]",
         [](CHbciIniFile& ini) { ini.RegisterReader("KAVIRA-SER16", FALSE, FALSE); },
         other + "[cardreader]\r\nKAVIRA-SER16=Installed\r\n"},
        {"files with bare line feeds keep their lines apart",
         "[CardReader]\nOtherCT=Active\n\n\n[OtherCT]\nPort=1\n",
         [](CHbciIniFile& ini) {
             // The added line ends in \r\n even in a file with bare line feeds, while the existing
             // lines keep their \n. Removing OtherCT then leaves one \r\n and two \n in a row, and
             // that run comes out as a single line end.
             ini.RegisterReader("KAVIRA-SER16", TRUE, TRUE);
             ini.RemoveCardReaderLine("OtherCT");
         },
         "[CardReader]\nKAVIRA-SER16=Active\r\n[OtherCT]\nPort=1\n"},
        {"five empty line ends shrink to one, four to two", "a\r\n\r\n\r\n\r\n\r\nb\r\n\r\n\r\n\r\nc",
         [](CHbciIniFile&) {}, "a\r\nb\r\n\r\nc"},
    };
    // The last case makes no edit at all, so opening for writing and saving is enough to shorten
    // runs of line ends. The counts fit three becoming one, repeated: 5 to 3 to 1, and 4 to 2,
    // where it stops.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(c.before);
        EXPECT_EQ(Edit(c.edit), c.after);
    }
}

// Headers and entries that do not begin in the first column (blanks, a tab, a byte-order mark) are
// still headers and entries: nothing of another section is cut, and the reader's own go.
TEST_F(HbciIniFileTest, IndentedHeadersAndEntries) {
    // The three bytes of the UTF-8 byte-order mark stand directly before the first header. They
    // must stay at the very start of the file, also when the first section is cut or a new
    // [CardReader] is put in front.
    const std::string bom = "\xEF\xBB\xBF";
    // Mode=Active is bait: it belongs to [OtherCT], so making a reader exclusive must not turn it
    // to Installed. That holds only if the [CardReader] body ends at this indented header.
    const std::string other = "  [OtherCT]\r\nCompanyName=Other\r\nMode=Active\r\n";
    const std::string tabbed = "\t[Kernel]\r\nPath=C:\\Bank\r\n";
    const std::string usb16 = Section("KAVIRA-USB16", "Kavira USB", 52, false);
    struct Case {
        const char* what;
        std::string before;
        std::function<void(CHbciIniFile&)> edit;
        std::string after;
    } cases[] = {
        {"removing a reader keeps an indented section behind it",
         "[CardReader]\r\nKAVIRA-USB16=Installed\r\n\r\n" + usb16 + tabbed + other,
         [](CHbciIniFile& ini) { ini.RemoveReader("KAVIRA-USB"); }, "[CardReader]\r\n\r\n" + tabbed + other},
        {"adding a reader keeps an indented section behind its old one",
         "[CardReader]\r\nKAVIRA-USB16=Installed\r\n\r\n" + usb16 + other,
         [](CHbciIniFile& ini) { ini.AddReader("KAVIRA-USB", "Kavira USB", 52, FALSE, FALSE, FALSE); },
         "[CardReader]\r\nKAVIRA-USB16=Installed\r\n\r\n" + other + "\r\n" + usb16 + "\r\n"},
        {"an active reader leaves the values of an indented section behind [CardReader] alone",
         "[CardReader]\r\nOtherCT=Active\r\n" + other,
         [](CHbciIniFile& ini) { ini.AddReader("KAVIRA-USB", "Kavira USB", 52, FALSE, TRUE, TRUE); },
         "[CardReader]\r\nKAVIRA-USB16=Active\r\nKAVIRA-USB32=Active\r\nOtherCT=Installed\r\n" + other +
             "\r\n" + Section("KAVIRA-USB32", "Kavira USB", 52, true) + usb16 + "\r\n"},
        {"the maker's indented PC/SC section goes, another terminal's keys stay",
         "[CardReader]\r\n  VARNOX Kavira USB 0 = Installed\r\nOtherCT=Active\r\n"
         "\t[VARNOX KAVIRA USB 0]\r\nCompanyName=VARNOX\r\n" +
             other,
         [](CHbciIniFile& ini) { ini.RemoveAllMakerEntries(); },
         "[CardReader]\r\nOtherCT=Active\r\n" + other},
        {"an indented [CardReader] gets the new line, no second one is made",
         tabbed + "  [cardreader]\r\n  OtherCT=Active\r\n",
         [](CHbciIniFile& ini) { ini.RegisterReader("KAVIRA-SER16", TRUE, TRUE); },
         tabbed + "  [cardreader]\r\nKAVIRA-SER16=Active\r\n  OtherCT=Installed\r\n"},
        {"[CardReader] behind a byte-order mark gets the new line",
         bom + "[CardReader]\r\nOtherCT=Installed\r\n",
         [](CHbciIniFile& ini) { ini.RegisterReader("KAVIRA-SER16", FALSE, FALSE); },
         bom + "[CardReader]\r\nKAVIRA-SER16=Installed\r\nOtherCT=Installed\r\n"},
        {"a new [CardReader] goes behind the byte-order mark", bom + tabbed,
         [](CHbciIniFile& ini) { ini.RegisterReader("KAVIRA-SER16", FALSE, FALSE); },
         bom + "[CardReader]\r\nKAVIRA-SER16=Installed\r\n" + tabbed},
        {"removing the first section keeps the byte-order mark",
         bom + "[KAVIRA-KB16]\r\nPort=50\r\n" + tabbed,
         [](CHbciIniFile& ini) { ini.RemoveReader("KAVIRA-KB"); }, bom + tabbed},
        {"indented reader lines are removed",
         "[CardReader]\r\n  KAVIRA-KB16=Active\r\n\tKAVIRA-KB32 =Installed\r\nOtherCT=Installed\r\n",
         [](CHbciIniFile& ini) { ini.RemoveReader("KAVIRA-KB"); }, "[CardReader]\r\nOtherCT=Installed\r\n"},
        {"a cut ends at a line that holds a '[' anywhere, and takes no part of it",
         "[KAVIRA-KB16]\r\nPort=50\r\nx [Odd]\r\ny=1\r\n",
         [](CHbciIniFile& ini) { ini.RemoveReader("KAVIRA-KB"); }, "x [Odd]\r\ny=1\r\n"},
    };
    // In the last case the cut begins at [KAVIRA-KB16], takes Port=50 and stops at the start of
    // the line "x [Odd]", although its bracket is not the first character there. Stopping at the
    // bracket itself would lose the "x ".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(c.before);
        EXPECT_EQ(Edit(c.edit), c.after);
    }
}

// kbActive is the answer for the one stem, anyActive the answer over the readers. The rules pinned
// here: letter case of the key counts, a 32 line alone does not make a reader active, and a line
// counts only inside the [CardReader] body, which the next header ends.
TEST_F(HbciIniFileTest, ActiveReaders) {
    struct Case {
        const char* text;
        BOOL kbActive;
        BOOL anyActive;
    } cases[] = {
        {"[CardReader]\r\nKAVIRA-KB16=Active\r\n", TRUE, TRUE},
        {"[CardReader]\r\nkavira-kb16=Active\r\n", FALSE, FALSE},
        {"[CardReader]\r\nKAVIRA-KB16=Installed\r\nKAVIRA-KB32=Active\r\n", FALSE, FALSE},
        {"[CardReader]\r\nKAVIRA-KB16=Installed\r\nKAVIRA-SER16=Active\r\n", FALSE, TRUE},
        {"[CardReader]\r\n[KAVIRA-KB16]\r\nKAVIRA-KB16=Active\r\n", FALSE, FALSE},
        {"[Other]\r\nKAVIRA-KB16=Active\r\n", FALSE, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(c.text);
        CHbciIniFile ini;
        ASSERT_TRUE(ini.Open(TRUE));
        // The stem goes in without digits; the cases show that its 16 line decides.
        // KAVIRA-KB16=Installed beside KAVIRA-KB32=Active is therefore not active.
        EXPECT_EQ(ini.IsReaderActive("KAVIRA-KB"), c.kbActive);
        EXPECT_EQ(ini.HasActiveReader(), c.anyActive);
    }
}

TEST_F(HbciIniFileTest, ReadOnlyOpenNeitherCreatesNorWrites) {
    CHbciIniFile missing;
    EXPECT_FALSE(missing.Open(TRUE));
    EXPECT_FALSE(fs::exists(FilePath()));

    // The run of three line ends is there on purpose: an edit saved through a writable open would
    // shorten it, while a read-only open must hand it out and leave it on disk as it is.
    WriteFile("[A]\r\n\r\n\r\nx=1\r\n");
    CHbciIniFile ini;
    ASSERT_TRUE(ini.Open(TRUE));
    std::string text;
    EXPECT_TRUE(ini.GetText(text));
    EXPECT_EQ(text, "[A]\r\n\r\n\r\nx=1\r\n");
    ini.AddReader("KAVIRA-KB", "Kavira Keyboard", 50, FALSE, TRUE, TRUE);
    // Save after a read-only open counts as success although it drops the edit; it only closes,
    // which is why GetText fails on the next line.
    EXPECT_TRUE(ini.Save());
    EXPECT_FALSE(ini.GetText(text));
    EXPECT_EQ(ReadFile(), "[A]\r\n\r\n\r\nx=1\r\n");
}

TEST_F(HbciIniFileTest, FilesThatCannotBeHeldWholeAreNotOpened) {
    // kReadBufferSize is 30000, so 29999 bytes still open and 30000 do not.
    const std::string atLimit(CHbciIniFile::kReadBufferSize - 1, 'x');
    const std::string tooLong(CHbciIniFile::kReadBufferSize, 'x');
    // The explicit length keeps the bytes behind the embedded NUL, which the plain constructor
    // would cut off: 14 for the header line, 1 NUL, 4 for "tail" and the literal's own terminator
    // make 20.
    const std::string withNul = std::string("[CardReader]\r\n\0tail", 20);
    struct Case {
        const char* what;
        std::string content;
        bool opens;
    } cases[] = {
        {"one byte less than the buffer", atLimit, true},
        {"as long as the buffer", tooLong, false},
        {"with a NUL byte", withNul, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (BOOL readOnly : {TRUE, FALSE}) {
            // Written anew for each open mode, since a writable run that succeeds changes the
            // file.
            WriteFile(c.content);
            CHbciIniFile ini;
            EXPECT_EQ(ini.Open(readOnly), c.opens ? TRUE : FALSE);
            // Called even when Open failed: an edit on an object that is not open must not reach
            // the disk.
            ini.AddReader("KAVIRA-KB", "Kavira Keyboard", 50, FALSE, TRUE, TRUE);
            // A refused read-only open still lets Save return TRUE, as there is nothing to write.
            // Only a refused writable open makes it FALSE, so callers can tell that their edit was
            // lost.
            EXPECT_EQ(ini.Save(), (c.opens || readOnly) ? TRUE : FALSE);
            if (!c.opens) {
                EXPECT_EQ(ReadFile(), c.content);
            }
        }
    }
}

TEST_F(HbciIniFileTest, MissingWindowsFolderIsNotAnOpenFile) {
    fs::remove_all(WindowsFolder());
    CHbciIniFile ini;
    EXPECT_FALSE(ini.Open(FALSE));
    // Save reports the failure a second time, so a caller that looked only at Save would still
    // notice it.
    EXPECT_FALSE(ini.Save());
    EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(HbciIniFileTest, ForeignEntriesSurviveAddAndRemove) {
    // Comments, ISO-8859-1 texts, keys without values and a trailing line without line end.
    const std::string foreign =
        "; Kernel settings \xe4\xf6\xfc\r\n[Kernel]\r\nPath=C:\\Programme\\Bank\r\nEmpty=\r\n\r\n"
        "[CardReader]\r\nOtherCT=Active\r\n\r\n[OtherCT]\r\nCtDllName=other.dll\r\nLast=1";
    WriteFile(foreign);
    // The reader is active with 32-bit entries, so this step also turns the foreign OtherCT line
    // to Installed. The remove below cannot know its earlier state and leaves it so.
    Edit([](CHbciIniFile& ini) { ini.AddReader("KAVIRA-SER", "Kavira SER", 100, FALSE, TRUE, TRUE); });
    std::string added = ReadFile();
    EXPECT_NE(added.find(Section("KAVIRA-SER16", "Kavira SER", 100, false)), std::string::npos);
    EXPECT_NE(added.find("OtherCT=Installed\r\n"), std::string::npos);
    // Undoes the add by hand. RemoveCardReaderLine has to leave no OtherCT line behind, so that
    // the last RegisterReader gives the single OtherCT=Active line of the starting text.
    EXPECT_EQ(Edit([](CHbciIniFile& ini) {
                  ini.RemoveReader("KAVIRA-SER");
                  ini.RegisterReader("OtherCT", TRUE, FALSE);
                  ini.RemoveCardReaderLine("OtherCT");
                  ini.RegisterReader("OtherCT", TRUE, FALSE);
              }),
              foreign + "\r\n");  // the last line got its line end when the section was appended
}

}  // namespace
