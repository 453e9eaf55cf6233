/*
 * Checks how ReadUpdateDef turns the text of an update description into a CHwUpdatePlan, and which
 * code comes back when the text is broken. The texts are assembled from the shared blocks
 * kGeneral, kComponents and kModule. Read parses one through a CMemIniFile, and Code wraps Read to
 * reduce the outcome to one number for the table tests. Two tests call ReadUpdateDef directly,
 * because they look at the log or the readme callback. The CMemIniFile buffer and the load
 * conditions are tested on their own.
 */
#include "devcenter/updates/hardware/hw_update_def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "devcenter/updates/hardware/hw_update_errors.h"

namespace {

// A package's description for the component "CTFIRM_V" with the usual parts; tests append or
// replace what they look at.
const std::string kGeneral = "[GENERAL]\r\nFILEVERSION = 0.6.0\r\n";
// The chain of names starts here: CTFIRM_V points to the section [VINTA], whose UPDATE_FROM_V keys
// point to an update section, whose LOAD lines point to a module section such as [FW].
const std::string kComponents = "[COMPONENTS]\r\nCTFIRM_V = VINTA\r\n";
// Holds the values a LOAD line asks for. The block goes last in a text, so lines that a test
// appends to it still belong to [FW].
const std::string kModule =
    "[FW]\r\nFILENAME = vinta.bin\r\nDESC = Firmware\r\nID = FW01\r\nCOND = 1\r\nVERSION = 3.13\r\n";

// EXPECT_TRUE is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one. The log is dropped here; exceptions of ReadUpdateDef pass through to
// the caller.
CHwUpdatePlan Read(const std::string& text, const std::string& installed = "3.4.12", bool tpx = false) {
    CMemIniFile ini;
    EXPECT_TRUE(ini.SetBuffer(text.data(), text.size()));
    std::vector<std::string> log;
    return ReadUpdateDef(ini, "CTFIRM_V", installed, tpx, log, "Kavira vinta Firmware");
}

// The code a definition fails with, 0 when it reads, -1 for a file exception.
int Code(const std::string& text, const std::string& installed = "3.4.12", bool tpx = false) {
    // Other exception types escape to the test framework, which reports them as a failure. The -1
    // cannot be mistaken for a description error, since those codes are all positive.
    try {
        Read(text, installed, tpx);
        return 0;
    } catch (const CExceptionExt& e) {
        return e.GetCode();
    } catch (const CFileException&) {
        return -1;
    }
}

TEST(MemIniFile, ReadsTheBufferItOwnsAndNeverAFile) {
    // The line ends are mixed, CR LF in [A] and bare LF in [B], and "Key = v1" has blanks on both
    // sides. The lookups below therefore also cover trimming and names in another case.
    std::string text = "[A]\r\n Key = v1 \r\n[B]\nx=2\n";
    CMemIniFile ini;
    ASSERT_TRUE(ini.SetBuffer(text.data(), text.size()));
    text.assign(text.size(), 'z');  // the caller's bytes may go away
    std::string value;
    ini.GetString("a", "KEY", "", value);
    EXPECT_EQ(value, "v1");
    EXPECT_EQ(ini.GetInt("B", "x", 0), 2);
    ini.Load();  // rewinds to the same buffer
    EXPECT_TRUE(ini.SectionExists("B"));
    EXPECT_FALSE(ini.Save(FALSE));
    // FreeBuffer empties only the byte buffer. The lines already loaded are replaced at the next
    // Load, so the test calls Load before it expects section A to be gone.
    ini.FreeBuffer();
    ini.Load();
    EXPECT_FALSE(ini.SectionExists("A"));
    // A null pointer is accepted only together with length 0, where it means an empty text. With
    // length 3 SetBuffer returns before it touches the buffer.
    EXPECT_TRUE(ini.SetBuffer(nullptr, 0));
    EXPECT_FALSE(ini.SetBuffer(nullptr, 3));
}

TEST(UpdateDef, KeyVersionsWithWildcardsMatchInFileOrder) {
    struct Case {
        const char* keys;
        const char* installed;
        const char* section;  // nullptr: no match (10205)
    };
    // Parts are compared from left to right and 255 matches any number. For UPDATE_FROM_V1.255.7
    // against 1.9.0 the 1 equals 1, then 255 ends the comparison, so 7 is not held against 0. In
    // UPDATE_FROM_V3.4.256 the last part is above 255, so that key does not read as a version.
    const Case cases[] = {
        {"UPDATE_FROM_V255.255.255 = ANY\r\n", "9.9.9", "ANY"},
        {"UPDATE_FROM_V1.2.255 = S12\r\n", "1.2.0", "S12"},
        {"UPDATE_FROM_V1.2.255 = S12\r\n", "1.2.9", "S12"},
        {"UPDATE_FROM_V1.2.255 = S12\r\n", "1.3.0", nullptr},
        {"UPDATE_FROM_V1.255.7 = S1\r\n", "1.9.0", "S1"},  // a wildcard ends the comparison
        {"update_from_v3.4.12 = LOW\r\n", "3.4.12", "LOW"},  // keys without regard to case
        // The first match wins even when a later key fits more exactly.
        {"UPDATE_FROM_V3.255.255 = WIDE\r\nUPDATE_FROM_V3.4.12 = EXACT\r\n", "3.4.12", "WIDE"},
        {"OTHER = X\r\nUPDATE_FROM_V3.4.11 = OLD\r\nUPDATE_FROM_V3.4.12 = HIT\r\n", "3.4.12", "HIT"},
        // Versions that do not read match nothing, not even a wildcard.
        {"UPDATE_FROM_V3.4 = SHORT\r\nUPDATE_FROM_V3.4.x = BAD\r\nUPDATE_FROM_V3.4.256 = BIG\r\n", "3.4.12", nullptr},
        {"UPDATE_FROM_V255.255.255 = ANY\r\n", "garbage", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " / " + c.installed);
        // Each section that a key can name is present but empty. A match then yields a plan
        // without commands, and no row can fail merely because its target section is missing.
        std::string text = kGeneral + kComponents + "[VINTA]\r\n" + c.keys +
                           "[ANY]\r\n[S12]\r\n[S1]\r\n[LOW]\r\n[WIDE]\r\n[EXACT]\r\n[OLD]\r\n[HIT]\r\n";
        // The null check has to come first, as comparing a std::string with a null const char* is
        // undefined.
        if (c.section == nullptr) {
            EXPECT_EQ(Code(text, c.installed), kErrHwNoMatchingVersion);
        } else {
            EXPECT_EQ(Read(text, c.installed).m_strUpdateSection, c.section);
        }
    }
}

// No key for the installed version: the text of 10205 names that version and the component, in the
// Latin-1 of the suite's other texts.
TEST(UpdateDef, NoMatchingVersionNamesTheVersionAndTheComponentInLatin1) {
    const std::string text = kGeneral + kComponents + "[VINTA]\r\nUPDATE_FROM_V1.0.0 = OLD\r\n[OLD]\r\n";
    try {
        Read(text, "3.4.12");
        ADD_FAILURE() << "no error";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrHwNoMatchingVersion);
        // The byte FC is the Latin-1 u umlaut; UTF-8 would need two bytes, C3 BC. The escape ends
        // after FC because the following "r" is not a hex digit.
        EXPECT_EQ(e.GetText(), "Kann keinen Eintrag f\xFCr Version <3.4.12> der Komponente <Kavira vinta Firmware> finden");
    }
}

TEST(UpdateDef, CommandLinesInFileOrderWithTheirArguments) {
    // The installed version is Read's default 3.4.12, which the key 3.4.255 covers through its
    // wildcard. The module block closes the text, so its keys are not taken for command lines of
    // [UPD].
    std::string text = kGeneral + kComponents + "[VINTA]\r\nUPDATE_FROM_V3.4.255 = UPD\r\n" +
                       "[UPD]\r\n"
                       "STOPSERVICEEX = cardsvc\r\n"
                       "# LOAD = FW\r\n"
                       "SetDad = 269\r\n"
                       "LOAD = FW\r\n"
                       "LOAD = FW\r\n"
                       "  loadv04 =  FW  \r\n"
                       "LOADDAR = FW\r\n"
                       "DELETE = FW01\r\n"
                       "RESET = 1\r\n"
                       "DISPLAY = Please replug the reader\r\n"
                       "SLEEP = 99999999\r\n"
                       "PLAY = sounds\\done.wav\r\n"
                       "STARTSERVICEEX = CardSvc\r\n"
                       "STOPSERVICE = x\r\n"
                       "FROBNICATE = 1\r\n"
                       "not a command line\r\n" +
                       kModule;
    CHwUpdatePlan plan = Read(text);
    std::vector<HwCommand> kinds;
    for (const auto& c : plan.m_commands) kinds.push_back(c.m_command);
    using H = HwCommand;
    // Sixteen lines give fourteen commands: the "#" line and the line without "=" drop out.
    // STOPSERVICE stays in the plan as NoOp and FROBNICATE as Unknown, so both keep their place
    // and the indexes used below count them.
    EXPECT_EQ(kinds, (std::vector<HwCommand>{H::StopServiceEx, H::SetDad, H::Load, H::Load, H::LoadV04, H::LoadDar,
                                              H::Delete, H::Reset, H::Display, H::Sleep, H::Play, H::StartServiceEx,
                                              H::NoOp, H::Unknown}));
    // 269 is 256 + 13, so 13 remains.
    EXPECT_EQ(plan.m_commands[1].m_nNumber, 13);  // low 8 bits
    EXPECT_EQ(plan.m_commands[4].m_strCommand, "LOADV04");
    EXPECT_EQ(plan.m_commands[4].m_strArgument, "FW");
    const CHwModuleSection& module = plan.m_commands[2].m_module;
    EXPECT_EQ(module.m_strFileName, "vinta.bin");
    EXPECT_EQ(module.m_strId, "FW01");
    EXPECT_EQ(module.m_nCond, 1);
    EXPECT_EQ(module.m_nMajor, 3);
    EXPECT_EQ(module.m_nMinor, 13);
    // The text asks for 99999999, which is expected to be cut to the upper limit and not refused.
    EXPECT_EQ(plan.m_commands[9].m_nNumber, kMaxSleepMilliseconds);
    EXPECT_EQ(plan.m_commands[13].m_strCommand, "FROBNICATE");
    // 2 + 360 + 360 + 360 + 2048 + 1 + 1 + 1 + 1 + 2, plus one.
    EXPECT_EQ(plan.CountProgressSteps(), 3137);
}

TEST(UpdateDef, BrokenAndHostileDefinitionsStopBeforeAnyCommand) {
    const std::string head = kGeneral + kComponents + "[VINTA]\r\nUPDATE_FROM_V255.255.255 = UPD\r\n";
    // The RESET line puts a good command ahead of the lines under test, so a failing row shows
    // that an earlier valid line does not rescue the plan. The command lines must stand before the
    // module block, or they would belong to [FW].
    auto update = [&](const std::string& lines, const std::string& module = kModule) {
        return head + "[UPD]\r\nRESET = 0\r\n" + lines + module;
    };
    // Cuts one whole line out of the module block, including its line end. For "COND" the line
    // "COND = 1" and its CR LF are removed, 8 + 2 = 10 characters. The key must exist in kModule:
    // otherwise find gives npos and erase throws.
    auto module = [](const std::string& without) {
        std::string text = kModule;
        std::size_t at = text.find(without + " =");
        return text.erase(at, text.find("\r\n", at) + 2 - at);
    };
    struct Case {
        const char* what;
        std::string text;
        int code;
        bool tpx = false;
    };
    // The "good" row shows that the common text reads, so the module rows after it fail through
    // their one change. Two rows append a second COND or VERSION after the valid one; their codes
    // are reached only if the later line counts. The row for a missing update section expects -1,
    // because that case arrives as a CFileException and not with a code of its own.
    const Case cases[] = {
        {"good", update("LOAD = FW\r\n"), 0},
        {"empty text", "", kErrHwNoFileVersion},
        {"no GENERAL", kComponents, kErrHwNoFileVersion},
        {"old format", "[GENERAL]\r\nFILEVERSION = 0.5.0\r\n" + kComponents, kErrHwWrongFileVersion},
        {"no COMPONENTS", kGeneral, kErrHwNoComponentSection},
        {"other component", kGeneral + "[COMPONENTS]\r\nCTFIRM_X = VINTA\r\n", kErrHwNoComponentSection},
        {"component section missing", kGeneral + kComponents, kErrHwNoUpdateKeys},
        {"component section empty", kGeneral + kComponents + "[VINTA]\r\n", kErrHwNoUpdateKeys},
        {"update section empty name", kGeneral + kComponents + "[VINTA]\r\nUPDATE_FROM_V3.4.12 =  \r\n",
         kErrHwEmptyUpdateSection},
        {"update section missing", head, -1},
        {"module section missing", update("LOAD = NOPE\r\n"), kErrHwNoModuleSection},
        {"no FILENAME", update("LOAD = FW\r\n", module("FILENAME")), kErrHwNoFileName},
        {"no DESC", update("LOADDAR = FW\r\n", module("DESC")), kErrHwNoDescription},
        {"no ID", update("LOAD = FW\r\n", module("ID")), kErrHwNoModuleId},
        {"no COND", update("LOAD = FW\r\n", module("COND")), kErrHwNoCondition},
        {"COND not a number", update("LOAD = FW\r\n", kModule + "COND = one\r\n"), kErrHwNoCondition},
        {"no VERSION", update("LOAD = FW\r\n", module("VERSION")), kErrHwNoModuleVersion},
        {"VERSION unreadable", update("LOAD = FW\r\n", kModule + "VERSION = 3\r\n"), kErrHwNoModuleVersion},
        {"TPX needs no ID, COND, VERSION", update("LOAD = FW\r\n", "[FW]\r\nFILENAME = f\r\nDESC = d\r\n"), 0, true},
        // A bad line anywhere stops the update before its first line ran.
        {"late bad module", update("DELETE = X\r\nLOAD = FW\r\nLOAD = NOPE\r\n"), kErrHwNoModuleSection},
        {"foreign service stop", update("STOPSERVICEEX = SCardSvr\r\n"), kErrHwForeignService},
        {"foreign service start", update("STARTSERVICEEX = EventLog\r\n"), kErrHwForeignService},
        {"service with a path", update("STOPSERVICEEX = ..\\cardsvc\r\n"), kErrHwForeignService},
        {"sound outside", update("PLAY = ..\\..\\evil.wav\r\n"), kErrHwUnsafeEntryName},
        {"sound absolute", update("PLAY = C:\\Windows\\x.wav\r\n"), kErrHwUnsafeEntryName},
        {"sound pattern", update("PLAY = *.wav\r\n"), kErrHwUnsafeEntryName},
        {"sound empty", update("PLAY =\r\n"), kErrHwUnsafeEntryName},
        {"readme outside", "[GENERAL]\r\nFILEVERSION = 0.6.0\r\nREADME = ..\\readme.htm\r\n" + kComponents,
         kErrHwUnsafeEntryName},
        {"readme rooted", "[GENERAL]\r\nFILEVERSION = 0.6.0\r\nREADME = \\readme.htm\r\n" + kComponents,
         kErrHwUnsafeEntryName},
        {"readme pattern", "[GENERAL]\r\nFILEVERSION = 0.6.0\r\nREADME = *\r\n" + kComponents,
         kErrHwUnsafeEntryName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Code(c.text, "3.4.12", c.tpx), c.code);
    }
    // Counterpart to the refused readme names: a relative path with a subfolder is accepted and
    // reaches the plan unchanged. The update section is empty, which is no error.
    std::string readme = "[GENERAL]\r\nFILEVERSION = 0.6.0\r\nREADME = pages\\readme.htm\r\n" + kComponents +
                         "[VINTA]\r\nUPDATE_FROM_V3.4.12 = UPD\r\n[UPD]\r\n";
    EXPECT_EQ(Read(readme).m_strReadme, "pages\\readme.htm");
}

// The readme is handed on as soon as its name is read: a package that then finds no update for the
// component (10203 to 10206) has shown it.
TEST(UpdateDef, TheReadmeComesBeforeTheComponentSection) {
    const std::string general = "[GENERAL]\r\nFILEVERSION = 0.6.0\r\nREADME = readme.htm\r\n";
    const struct {
        const char* what;
        std::string text;
        int code;
    } cases[] = {
        {"no component section", general, kErrHwNoComponentSection},
        {"no version for the component", general + kComponents + "[VINTA]\r\nUPDATE_FROM_V1.0.0 = UPD\r\n",
         kErrHwNoMatchingVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMemIniFile ini;
        ASSERT_TRUE(ini.SetBuffer(c.text.data(), c.text.size()));
        std::vector<std::string> log;
        std::vector<std::string> shown;
        try {
            // The callback notes the last log line at the moment it is called, which turns the
            // order of events into a string that can be compared. It needs a log that already has
            // an entry, since back() on an empty vector is undefined.
            ReadUpdateDef(ini, "CTFIRM_V", "3.4.12", false, log, "Kavira vinta Firmware",
                          [&](const std::string& readme) { shown.push_back(readme + " after " + log.back()); });
            ADD_FAILURE() << "the package reads";
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        // Checked after the catch, so it holds although the read failed. Comparing the whole
        // vector also proves that the callback ran exactly once.
        EXPECT_EQ(shown, std::vector<std::string>{"readme.htm after Version Def Datei: <0.6.0>/<0.6.0>"});
    }
}

TEST(UpdateDef, TheLogFollowsTheChoice) {
    // README_X stands before the matching key, so the log has to show one rejected key and one
    // accepted key. It counts as well, which is why the log expects two entries for [VINTA].
    std::string text = kGeneral + kComponents + "[VINTA]\r\nREADME_X = 1\r\nUPDATE_FROM_V3.4.12 = UPD\r\n[UPD]\r\nRESET = 0\r\n";
    CMemIniFile ini;
    ini.SetBuffer(text.data(), text.size());
    std::vector<std::string> log;
    ReadUpdateDef(ini, "CTFIRM_V", "3.4.12", false, log, "Kavira vinta Firmware");
    // The whole list is compared, so an added, missing or reordered log line fails the test.
    EXPECT_EQ(log, (std::vector<std::string>{"Version Def Datei: <0.6.0>/<0.6.0>", "Komponenten Sektion: <VINTA>",
                                             "Update Sections: 2", "Key: README_X", "...X",
                                             "Key: UPDATE_FROM_V3.4.12", "...OK",
                                             "Versionen: <Sec: 3.4.12> / <Comp: 3.4.12>", "Status: Gefunden!!",
                                             "Update Section: UPD", "Es sind 1 Kommandozeilen vorhanden"}));
}

TEST(UpdateDef, LoadConditionsDecideByTheReadersModule) {
    struct Case {
        int cond;
        bool inReader;
        int readerMajor, readerMinor;  // against the file's 3.4
        bool load;
        bool breaks;
    };
    // The major number decides before the minor one: under condition 1 a reader with 2.9 takes the
    // file's 3.4 although 9 is greater than 4, while 3.5 refuses it and an equal 3.4 loads again.
    // Conditions 3 to 5 load nothing when the module is absent, and only 5 then asks for a break.
    // The unknown conditions 6 and -1 neither load nor break.
    const Case cases[] = {
        {0, false, 0, 0, true, false}, {0, true, 9, 9, true, false},
        {1, false, 0, 0, true, false}, {1, true, 3, 4, true, false}, {1, true, 3, 5, false, false},
        {1, true, 2, 9, true, false},  {2, false, 0, 0, true, false}, {2, true, 1, 0, false, false},
        {3, false, 0, 0, false, false}, {3, true, 9, 0, true, false},
        {4, false, 0, 0, false, false}, {4, true, 3, 3, true, false}, {4, true, 4, 0, false, false},
        {5, false, 0, 0, false, true},  {5, true, 3, 4, true, false}, {5, true, 3, 5, false, false},
        {6, true, 3, 4, false, false},  {-1, false, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cond << " " << c.inReader << " " << c.readerMajor << "." << c.readerMinor);
        // Starts as true so that a call that forgets to write the flag fails the rows expecting
        // false.
        bool breaks = true;
        EXPECT_EQ(HwShouldLoadModule(c.cond, 3, 4, c.inReader, c.readerMajor, c.readerMinor, &breaks), c.load);
        EXPECT_EQ(breaks, c.breaks);
    }
    EXPECT_STREQ(HwLoadConditionName(5), "eLoadUpdateNewBreak");
    EXPECT_STREQ(HwLoadConditionName(6), "");
}

}  // namespace
