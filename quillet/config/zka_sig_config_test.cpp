// The configuration file and the API log: lookups, the default file and its rewrite with the reader the
// selection library chose, the log's lines and levels, and what is refused: files others own or may
// write, log names that leave the folder or are links, values that would add lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/config/conf_var.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/pcsc/readerpick_binding.h"
#include "testing/fake_clock.h"
#include "testing/quillet/quillet_fixture.h"
#include "testing/scoped_env.h"
#include "testing/simulated_user.h"

namespace {

using quillet_testing::ConfText;
using quillet_testing::kReader;

// Drives the configuration reader and the API log through a real folder and then compares the
// file, the log, the standard error stream and the objects' values with what is expected. Most
// tests prepare the file, the environment and the offered reader, then make the first access
// through C_ZkaSigConfig::Instance or Info. That order matters: the configuration is read at the
// first access after a load and then kept, so a change made later needs Reload before it counts.
// The first test needs none of this and hands gConfVar its text directly.
class ZkaSigConfigTest : public quillet_testing::QuilletTest {
protected:
    // The info text as the first API call of the process reads it.
    std::string Info() {
        char info[2048];
        int infoLen = sizeof info, errLen = 6;
        unsigned char err[6];
        // EXPECT rather than ASSERT, because a googletest ASSERT returns without a value and so
        // cannot stand in a function that returns a string.
        EXPECT_EQ(zka_sig_get_info(0, &infoLen, info, &errLen, err), 0);
        return info;
    }
    // The library unloaded and loaded again, so that the next call reads the configuration anew.
    void Reload() {
        ZkaSigLibraryUnload();
        ZkaSigLibraryLoad();
    }
};

TEST(ConfVarTest, SectionsKeysAndErrors) {
    // The first member is the path that the messages quote, the second the file's whole text. A
    // and D occur under repeated or foreign headers on purpose, so that the place where a search
    // starts and ends shows in the result.
    const ZkaSigConfFile file{"C:\\zka\\zka_sig.conf",
                              "; comment\n\n[SIGAPI]\nA=1\r\nB= spaced =x\n[KTEMU]\nA=2\nC=3\n;D=4\n[SIGAPI]\nD=5\n[OTHER]\nE\n"};
    struct Case {
        const char* section;
        const char* key;
        const char* value;  // nullptr: does not exist
    };
    const Case cases[] = {
        {"SIGAPI", "A", "1"},        // the [SIGAPI] one comes first; the CR of a CR LF line is no part of it
        {"SIGAPI", "B", " spaced =x"},
        {"SIGAPI", "C", "3"},        // other headers do not end the section
        {"SIGAPI", "D", "5"},
        {"KTEMU", "A", "2"},
        {"KTEMU", "B", nullptr},     // lines before the header are not searched
        {"SIGAPI", "E", nullptr},    // a line without "=" is no key
        {"sigapi", "A", nullptr},    // case counts
        {"SIGAPI", ";D", nullptr},
    };
    for (const Case& c : cases) {
        try {
            // A lookup that wrongly succeeds is compared with "(throws)" and fails here. One that
            // wrongly throws reaches the handler, where the expected value is not nullptr and
            // fails there.
            EXPECT_EQ(gConfVar(file, c.section, c.key), c.value ? c.value : "(throws)") << c.section << ":" << c.key;
        } catch (const gConfVarException& e) {
            EXPECT_EQ(c.value, nullptr) << c.section << ":" << c.key;
            EXPECT_EQ(std::string(e.what()), "ERROR: (C:\\zka\\zka_sig.conf):[" + std::string(c.section) + "]:" + c.key +
                                                 " does not exist in config. file!");
        }
    }
    try {
        // Without a text the file counts as one that could not be opened; the message then names
        // neither path nor key.
        gConfVar({"x", std::nullopt}, "SIGAPI", "A");
        ADD_FAILURE();
    } catch (const gConfVarException& e) {
        EXPECT_STREQ(e.what(), "ERROR: Unable to open config. file!");
    }
}

TEST_F(ZkaSigConfigTest, MissingFileIsWrittenWithTheChosenReader) {
    std::filesystem::remove(Home() / "zka_sig.conf");
    // Loading alone reads nothing, so the reader may still be chosen after it; the API call inside
    // Info is what triggers the reading.
    Reload();
    PickReader(1, "VARNOX Kavira pinpad/vinta USB 03");
    const std::string info = Info();
    EXPECT_EQ(PickCalls(0), 2) << "asked for the missing file and again after reading it";
    const auto conf = ReadConf();
    ASSERT_TRUE(conf);
    EXPECT_NE(conf->find("\nKT_NAME=VARNOX Kavira pinpad/vinta USB 03\n"), std::string::npos);
    // Level 0 lets no entry through the log's mask, so the folder loop at the end of this test
    // must not meet a quillet.log either.
    EXPECT_NE(conf->find("\nAPI_LOG_LEVEL=0\n"), std::string::npos);
    EXPECT_NE(conf->find("\nKT_LOG_LEVEL=0\nKT_LOG_FILE=zkasigkt.log\n"), std::string::npos);
    // The comment line has 32 characters and four line feeds follow, which makes the 36 compared
    // here.
    EXPECT_EQ(conf->substr(0, 36), "; ZKA-SIG-API configuration file\n\n\n\n");
    EXPECT_EQ(C_ZkaSigConfig::Instance().KtName(), "VARNOX Kavira pinpad/vinta USB 03");
    EXPECT_EQ(info, "APISPECVERSION=1.9h\r\nQUILLETVERSION=1.9.20.0\r\nQUILLETVENDOR=Varnox\r\n"
                    "APILOGFILE=quillet.log\r\nAPILOGLEVEL=0\r\n");
    // Rewritten through a new file and a rename: nothing else is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(Home()))
        EXPECT_EQ(entry.path().filename(), "zka_sig.conf");
}

TEST_F(ZkaSigConfigTest, ReadingStopsAtTheFirstMissingKey) {
    // KT_NAME is the one key left out. KT_VERSION and KT_VENDORSTRING are present, so an empty
    // version below can only come from the reading having ended, not from a key that is absent.
    WriteConf("[SIGAPI]\nAPI_LOG_LEVEL=1\nAPI_LOG_FILE=mine.log\nKT_VERSION=9\nKT_VENDORSTRING=V\n[KTEMU]\nKT_LOG_LEVEL=7\nKT_LOG_FILE=k.log\n");
    ::testing::internal::CaptureStderr();
    // This is the first use of the instance in the test, so the file must be written and the
    // capture running before it: the error line is printed while the instance reads.
    C_ZkaSigConfig& config = C_ZkaSigConfig::Instance();
    EXPECT_EQ(config.KtName(), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: (C:\\zka\\zka_sig.conf):[SIGAPI]:KT_NAME does not exist in config. file!\n"),
              std::string::npos);
    EXPECT_EQ(config.KtVersion(), "") << "keys after the missing one are not read";
    // The [KTEMU] value is there although KT_NAME failed, which pins the order: the terminal's log
    // keys are read before KT_NAME, and KT_VERSION after it.
    EXPECT_EQ(config.KtLogLevel(), 7);
    EXPECT_EQ(config.ApiLogFile(), "mine.log");
    EXPECT_EQ(PickCalls(0), 0) << "the reading ended before the selection was asked";
}

TEST_F(ZkaSigConfigTest, ChosenReaderRewritesTheUsersFile) {
    WriteConf(ConfText(kReader, 1, "mine.log"));
    PickReader(1, "VARNOX Kavira pinpad/vinta USB 05");
    // The object keeps the log name it read, while the rewritten file checked below already holds
    // the default one.
    EXPECT_EQ(C_ZkaSigConfig::Instance().ApiLogFile(), "mine.log");
    // One question is enough here because the file exists; the missing file above takes two.
    EXPECT_EQ(PickCalls(0), 1);
    const auto conf = ReadConf();
    ASSERT_TRUE(conf);
    EXPECT_NE(conf->find("\nAPI_LOG_FILE=quillet.log\n"), std::string::npos) << "replaced by the default";
    EXPECT_NE(conf->find("\nAPI_LOG_LEVEL=1\n"), std::string::npos) << "the level read is kept";
    EXPECT_NE(conf->find("\nKT_NAME=VARNOX Kavira pinpad/vinta USB 05\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(Home() / "zka_sig.conf").permissions(), std::filesystem::perms(0644));
}

TEST_F(ZkaSigConfigTest, ValuesWithControlCharactersAreNotWritten) {
    // Written as it is, the line feed would end the KT_NAME line and turn the rest into an
    // API_LOG_FILE entry of its own.
    PickReader(1, "VARNOX Kavira\nAPI_LOG_FILE=..\\evil");
    ::testing::internal::CaptureStderr();
    // The refused choice does not reach the object either: the name from the file stays in force.
    EXPECT_EQ(C_ZkaSigConfig::Instance().KtName(), kReader);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("not written"), std::string::npos);
    EXPECT_EQ(ReadConf(), ConfText()) << "the file stays as it was";
    // The API log says so too, and so does the result line of a failed open.
    const std::string why = "C:\\zka\\zka_sig.conf is not written: the reader name or version holds a control character";
    int ct = 0, errLen = 6;
    char name[80] = "another reader", api[20], kt[20], vendor[80];
    unsigned char err[6];
    // The open has to end with 1, since the stored reason is looked for in the result line of a
    // failure. That line must be the last of the log, after the one the configuration wrote.
    EXPECT_EQ(zka_sig_open(&ct, name, api, kt, vendor, &errLen, err), 1);
    const auto log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "C_ZKASIG CONFIGURATION : " + why + ";"), log.end());
    EXPECT_EQ(log.back(), "C_ZKASIG OPEN - result : 1 , '00 05 ' , " + why + ";");
}

TEST_F(ZkaSigConfigTest, HomeAsALinuxPathInsideTheRootOrUnusable) {
    const std::string inside = Home().string();
    struct Case {
        std::string home;
        bool read;
        const char* why;  // what the standard error stream and the open's result say otherwise
    };
    // The four usable forms all lead to the fixture's one folder, also with a trailing slash or a
    // "." inside. The others fail for different reasons: a path that cannot be converted, a folder
    // that does not exist, and a path that leads to a file.
    const Case cases[] = {
        {"C:\\zka", true, nullptr},
        {inside, true, nullptr},
        {inside + "/", true, nullptr},
        {(root() / "c" / "." / "zka").string(), true, nullptr},
        {"/home/me/zkasig", false, "a Linux path must lie inside the machine's root"},
        {"C:\\nowhere", false, "names no folder"},
        {inside + "/zka_sig.conf", false, "is not an existing folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        // Set before Reload and restored at the end of each round, so that every case is read
        // under its own value.
        testing_support::ScopedEnv home("ZKA_SIG_HOME", c.home.c_str());
        // The folder is the same in all rounds; a log left by a case that was read would make the
        // check for its absence fail in the next one that is not.
        ClearLog();
        ::testing::internal::CaptureStderr();
        Reload();
        const std::string info = Info();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(C_ZkaSigConfig::Instance().KtName(), c.read ? kReader : "");
        EXPECT_EQ(std::filesystem::exists(Home() / "quillet.log"), c.read) << "the API log is in the same folder";
        if (c.read) {
            EXPECT_EQ(C_ZkaSigConfig::Instance().Problem(), "");
            continue;
        }
        EXPECT_NE(err.find("ZKA_SIG_HOME \"" + c.home + "\" names no folder"), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_NE(C_ZkaSigConfig::Instance().Problem().find(c.why), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "c" / "home")) << "nothing made where the path led";
}

TEST_F(ZkaSigConfigTest, UntrustedFilesAndFoldersAreIgnored) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& home)> spoil;
        // The user id under which the file is read; none keeps that of the test process.
        std::optional<std::uint32_t> caller;
    };
    // Each case spoils one thing in a setup that would otherwise be read. Mode 01777 shows that
    // the sticky bit does not make up for a folder everyone may write to. Changing owners needs
    // the privilege for it, so on Linux this test normally has to run as root.
    const Case cases[] = {
        {"file of another user", [](const auto& home) { ASSERT_EQ(::chown((home / "zka_sig.conf").c_str(), 4711, 4711), 0); }, {}},
        {"file open to all", [](const auto& home) { std::filesystem::permissions(home / "zka_sig.conf", std::filesystem::perms(0666)); }, {}},
        {"folder open to all", [](const auto& home) { std::filesystem::permissions(home, std::filesystem::perms(01777)); }, {}},
        {"folder of another user", [](const auto& home) { ASSERT_EQ(::chown(home.c_str(), 4711, 4711), 0); }, {}},
        {"file as a link", [](const auto& home) {
             std::filesystem::rename(home / "zka_sig.conf", home / "real.conf");
             std::filesystem::create_symlink(home / "real.conf", home / "zka_sig.conf");
         }, {}},
        {"file of a third user, seen by a second", [](const auto& home) {
             // The folder belongs to the caller 4712 itself, which leaves the file's owner 4711 as
             // the only reason to ignore it.
             ASSERT_EQ(::chown(home.c_str(), 4712, 4712), 0);
             ASSERT_EQ(::chown((home / "zka_sig.conf").c_str(), 4711, 4711), 0);
         }, 4712},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf(ConfText());
        // Undoes what the previous case did to the folder's owner and mode; otherwise a case could
        // pass because of its predecessor's change.
        ASSERT_EQ(::chown(Home().c_str(), 0, 0), 0);
        std::filesystem::permissions(Home(), std::filesystem::perms(0755));
        c.spoil(Home());
        std::optional<testing_support::SimulatedUser> user;
        // Only after the spoiling, which changes owners, and lasting to the end of the round, so
        // that Reload and the reading run as this user.
        if (c.caller) user.emplace(*c.caller);
        // Follows a link, so in the link case this is the time of real.conf, and a rewrite through
        // the link would show as well.
        const auto before = std::filesystem::last_write_time(Home() / "zka_sig.conf");
        // A reader other than the one in the file is on offer, so a reading that got as far as the
        // selection would have a reason to rewrite the file.
        PickReader(1, "VARNOX Kavira pinpad/vinta USB 09");
        ::testing::internal::CaptureStderr();
        Reload();
        EXPECT_EQ(C_ZkaSigConfig::Instance().KtName(), "");
        EXPECT_EQ(C_ZkaSigConfig::Instance().ApiLogLevel(), 0);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("is ignored"), std::string::npos);
        EXPECT_EQ(PickCalls(0), 0);
        EXPECT_EQ(std::filesystem::last_write_time(Home() / "zka_sig.conf"), before) << "never rewritten";
        EXPECT_FALSE(std::filesystem::exists(Home() / "quillet.log"));
        std::filesystem::remove(Home() / "real.conf");
        std::filesystem::remove(Home() / "zka_sig.conf");
    }
    // The caller's own file in the caller's own folder counts, as does one of the root folder's owner.
    testing_support::SimulatedUser user(4711);
    WriteConf(ConfText());
    // The last case left the folder to 4712, so it has to go to the simulated caller before the
    // reload.
    ASSERT_EQ(::chown(Home().c_str(), 4711, 4711), 0);
    Reload();
    EXPECT_EQ(C_ZkaSigConfig::Instance().KtName(), kReader);
}

TEST_F(ZkaSigConfigTest, LogLinesLevelsAndTime) {
    struct Case {
        int level;
        bool written;
    };
    // The level is a bit mask and each entry has level 1: 2 & 1 is 0 and writes nothing, 3 & 1 is
    // 1 and writes. Ending with 3 leaves a log file behind for the permission check after the
    // loop.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}}) {
        WriteConf(ConfText(kReader, c.level));
        ClearLog();
        Reload();
        Info();
        EXPECT_EQ(std::filesystem::exists(Home() / "quillet.log"), c.written) << c.level;
    }
    // Created for the user alone.
    EXPECT_EQ(std::filesystem::status(Home() / "quillet.log").permissions(), std::filesystem::perms(0600));

    std::tm local{};
    // Years count from 1900 and months from 0, so 125 and 2 are March 2025, the 202503 at the head
    // of the expected line.
    local.tm_year = 125;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    // Leaves it to mktime whether summer time holds on that day.
    local.tm_isdst = -1;
    testing_support::FakeClock clock;
    clock.SetWallStart(std::chrono::system_clock::from_time_t(std::mktime(&local)) - std::chrono::milliseconds(1000));
    // Removes the entries of the loop, so that the first line read below is the one written next.
    ClearLog();
    // The mask is still 3 from the last configuration, so an entry of level 1 passes.
    ApiLog("C_ZKASIG X - enter", "1");
    std::ifstream in(Home() / "quillet.log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "20250302090507 : C_ZKASIG X - enter : 1;");
}

TEST_F(ZkaSigConfigTest, LogFileMustStayInsideTheFolder) {
    const auto outside = root() / "c" / "outside.log";
    std::filesystem::create_directories(Home() / "logs");
    // Set explicitly, because the mode of a new folder depends on the process's umask and a
    // group-writable one could be refused for that reason.
    std::filesystem::permissions(Home() / "logs", std::filesystem::perms(0755));
    // The target does not exist yet, so an append that followed the link would create it and be
    // noticed.
    std::filesystem::create_symlink(outside, Home() / "link.log");
    std::filesystem::create_directory_symlink(root() / "c", Home() / "up");
    struct Case {
        const char* name;
        bool written;
        // For a refused name the place it would lead to, for an accepted one the file that must
        // appear.
        std::filesystem::path where;
    };
    // The first four already fail in NameInsideFolder: a ".." component, a colon, or an empty
    // component before a leading separator. link.log and up\outside.log are plain names to it, so
    // their refusal has to come from the append itself. The last two show that both separators
    // work.
    const Case cases[] = {
        {"..\\outside.log", false, outside},
        {"logs\\..\\..\\outside.log", false, outside},
        {"C:\\outside.log", false, outside},
        {"\\outside.log", false, outside},
        {"link.log", false, outside},
        {"up\\outside.log", false, outside},
        {"logs\\api.log", true, Home() / "logs" / "api.log"},
        {"logs/api2.log", true, Home() / "logs" / "api2.log"},
    };
    for (const Case& c : cases) {
        WriteConf(ConfText(kReader, 1, c.name));
        ::testing::internal::CaptureStderr();
        Reload();
        Info();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::filesystem::exists(c.where), c.written) << c.name;
        // Checked for the accepted names too, so that none of them writes a second copy outside.
        EXPECT_FALSE(std::filesystem::exists(outside)) << c.name;
    }
}

TEST_F(ZkaSigConfigTest, ReaderSelectionMissingOrIncomplete) {
    std::string name, version;
    // Neither call finds a library here, and each shows a box of its own; the reader question also
    // returns false.
    readerpick_binding::SetLibraryNameForTest("nosuchreaderpick.dll");
    EXPECT_FALSE(readerpick_binding::GetZkaReader("1.0", name, version));
    readerpick_binding::ShowLoadCertErrDlg();
    // This library loads but lacks the function, which gives the third box with its different
    // text.
    readerpick_binding::SetLibraryNameForTest("fakereaderpickpartial.dll");
    readerpick_binding::ShowLoadCertErrDlg();
    // The complete library answers both calls, so no further box may appear; the count of three
    // below depends on that.
    readerpick_binding::SetLibraryNameForTest("fakereaderpick.dll");
    PickReader(1, "R");
    readerpick_binding::ShowLoadCertErrDlg();
    // Index 1 counts the calls of the error dialog, index 0 those of the reader selection.
    EXPECT_EQ(PickCalls(1), 1);
    EXPECT_TRUE(readerpick_binding::GetZkaReader("1.0", name, version));
    EXPECT_EQ(name, "R");
    const auto& boxes = ui_->MessageBoxes();
    // ASSERT, because the lines below index the boxes and must not run with fewer.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Kann <readerpick.dll> nicht laden");
    EXPECT_EQ(boxes[0].caption, "Test");
    EXPECT_EQ(boxes[1].text, "Kann <readerpick.dll> nicht laden");
    EXPECT_EQ(boxes[2].text, "Kann <ShowLoadCertErrDlg> in <readerpick.dll> nicht finden");
    EXPECT_EQ(boxes[2].caption, "Test");
}

}  // namespace
