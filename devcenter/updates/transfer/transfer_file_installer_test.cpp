/*
 * Runs whole setup scripts from signed packages built on the fly and checks what they leave on
 * disk, which error code ends them and which boxes they show. The fixture lays out a small drive C
 * under a test root and points the installer's folders at it, while a derived installer answers
 * boxes and records restarts. Many scripts end with an EXTRACT of marker.txt, so whether that file
 * exists tells whether the run got past the line under test.
 */
#include "devcenter/updates/transfer/transfer_file_installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "testing/devcenter/transfer_file_builder.h"
#include "testing/devcenter/update_signing_fixture.h"
#include "platform/ui/ui_types.h"

namespace {

namespace fs = std::filesystem;

// What would leave the test: boxes are answered from a list, the restart and the exit recorded.
class TestInstaller : public CTransferFileInstaller {
public:
    // Texts of message boxes and, as "reboot?", the restart questions, in the order they came.
    // Tests that run more than one script must clear it or count on.
    std::vector<std::string> boxes;
    int boxAnswer = IDOK;
    bool privileged = true;
    bool rebootAnswer = true;
    int reboots = 0;

protected:
    int ShowMessageBox(const std::string& text, UINT) override {
        boxes.push_back(text);
        return boxAnswer;
    }
    BOOL AskRebootUser() override {
        boxes.push_back("reboot?");
        return rebootAnswer ? TRUE : FALSE;
    }
    void Reboot() override { ++reboots; }
    bool IsPrivileged() override { return privileged; }
};

// A program that writes each of its arguments on a line of "args.txt" beside itself.
const char kTool[] = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n";

class InstallerTest : public UpdateSigningTest {
protected:
    // The base class goes first, because the folders are created below its root(). Setting the
    // folders here keeps the installer from asking the real system for them.
    void SetUp() override {
        UpdateSigningTest::SetUp();
        for (const char* folder : {"Kavira", "Data", "Windows/System32", "Temp"})
            fs::create_directories(root() / "c" / folder);
        installer_.SetFolders({"C:\\Kavira", "C:\\Data", "C:\\Windows", "C:\\Windows\\System32", "C:\\Temp", "EN"});
    }

    // A signed package with the script and the tool, readme and marker entries.
    std::string Package(const std::string& script, const std::vector<std::uint8_t>* signer = nullptr,
                        TestTransferOptions options = {}) {
        const std::vector<TestTransferEntry> entries = {
            {"setup.tfi", script}, {"tool", kTool}, {"readme.txt", "read me"}, {"marker.txt", "ran on"}};
        // Each package goes to the same path, so a second call overwrites the first. Without a
        // signer given, the package is signed with trusted_.
        return WriteSigned("pkg/p.vrnx", BuildTransferImage(entries, options), signer ? signer : &trusted_);
    }

    fs::path C(const std::string& relative) { return root() / "c" / relative; }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // 0 stands for no error, also when a command merely answered FALSE.
    int Code() { return installer_.GetError() ? installer_.GetError()->GetCode() : 0; }

    TestInstaller installer_;
};

TEST(InstallerScriptTest, LinesAndArguments) {
    // The second line is only a tab and a blank, so it is dropped; the two blanks inside "B  x"
    // stay.
    EXPECT_EQ(CTransferFileInstaller::SplitLines("A\r\n\t \r\nB  x\tY\nC"),
              (std::vector<std::string>{"A", "B  x Y", "C"}));
    // The length 6 is needed, since a plain literal would already end at its zero byte and the cut
    // would go untested.
    EXPECT_EQ(CTransferFileInstaller::SplitLines(std::string("A\nB\0C\n", 6)), (std::vector<std::string>{"A", "B"}));
    const std::string line = "EXEC  \"<KVINSTDIR>\\t.exe\" , -x,\",";
    EXPECT_EQ(CTransferFileInstaller::RawArgument(line, 0), "EXEC");
    EXPECT_EQ(CTransferFileInstaller::RawArgument(line, 1), "<KVINSTDIR>\\t.exe");
    EXPECT_EQ(CTransferFileInstaller::RawArgument(line, 2), "-x");
    EXPECT_EQ(CTransferFileInstaller::RawArgument(line, 3), "\"");  // a lone quote stays
    EXPECT_EQ(CTransferFileInstaller::RawArgument(line, 4), "");
    EXPECT_EQ(CTransferFileInstaller::RawArgument("REBOOT", 1), "");

    CTransferFileInstaller installer;
    installer.SetFolders({"C:\\K", "C:\\D", "C:\\W", "C:\\W\\S", "C:\\T", "EN"});
    // Argument 1 ends at the comma, so <TEMPDIR> belongs to argument 2 and does not appear.
    EXPECT_EQ(installer.GetArgument("X <KVINSTDIR>\\<LANGID>-<LANGIDIS>,<TEMPDIR>", 1), "C:\\K\\EN-0009");
    installer.SetFolders({"C:\\K", "C:\\D", "C:\\W", "C:\\W\\S", "C:\\T", ""});
    EXPECT_EQ(installer.GetArgument("X <LANGIDIS>", 1), "0007");
}

TEST_F(InstallerTest, AScriptExtractsStartsCopiesAndDeletesInsideItsFolders) {
    // EXECWAIT instead of EXEC makes sure that args.txt is complete before the test reads it. The
    // COPY source "read" relies on the prefix rule for folder targets, and the last line has no
    // line feed and must run all the same.
    const std::string path = Package(
        ": comment\r\n"
        "# another\r\n"
        "EXTRACT *.txt, <KVINSTDIR>\\app\r\n"
        "EXTRACT tool, <KVINSTDIR>\\app\\\r\n"
        "EXECWAIT  \"<KVINSTDIR>\\app\\tool\" , 1.2.4 <LANGID>\r\n"
        "COPY <KVINSTDIR>\\app\\read, <KVUPDDIR>\\copies\\\r\n"
        "DELETE <KVINSTDIR>\\app\\marker.txt\r\n"
        "MSGBOX Done\\nreally, 0\r\n"
        "\t\r\n"
        "MSGBOX last");
    ASSERT_TRUE(installer_.RunScript(path, nullptr, FALSE, TRUE)) << installer_.GetReport();
    // Two lines show that the parameters were split at the blank and <LANGID> was replaced first.
    EXPECT_EQ(Read(C("Kavira/app/args.txt")), "1.2.4\nEN\n");
    EXPECT_EQ(Read(C("Data/copies/readme.txt")), "read me");
    EXPECT_FALSE(fs::exists(C("Kavira/app/marker.txt")));
    EXPECT_EQ(installer_.boxes, (std::vector<std::string>{"Done\nreally", "last"}));
    EXPECT_EQ(Code(), 0);
}

TEST_F(InstallerTest, ALineThatBreaksARuleEndsTheRunThere) {
    struct Case {
        const char* line;
        int code;
        // Only the restart cases turn this off; all other lines must fail even for a privileged
        // user.
        bool privileged = true;
    } cases[] = {
        {"EXTRACT *, <KVINSTDIR>\\..\\evil", kErrTfiPathOutside},
        {"EXTRACT *, <KVINSTDIR>\\app\\..\\..\\evil", kErrTfiPathOutside},
        {"EXTRACT *, C:\\evil", kErrTfiPathOutside},
        {"EXTRACT *, evil", kErrTfiPathOutside},
        {"EXTRACT *, <KVINSTDIR>\\<TEMPDIR>", kErrTfiPathOutside},
        {"COPY <KVINSTDIR>\\a.txt, <KVUPDDIR>\\..\\x", kErrTfiPathOutside},
        {"COPY C:\\secret, <KVUPDDIR>\\", kErrTfiPathOutside},
        {"DELETE <KVINSTDIR>", kErrTfiPathOutside},
        {"DEL <SYSDIR>\\..\\*", kErrTfiPathOutside},
        {"EXEC C:\\bin\\sh, -c", kErrTfiProgramOutside},
        {"EXECWAIT <TEMPDIR>\\tool", kErrTfiProgramOutside},
        {"EXEC <KVINSTDIR>\\..\\tool", kErrTfiProgramOutside},
        {"ISSETUP <WINDIR>\\tool", kErrTfiProgramOutside},
        {"SHELLEXEC open, /bin/sh, -c x", kErrTfiProgramOutside},
        {"SHELLEXEC runas, <KVINSTDIR>\\tool", kErrTfiElevation},
        {"REBOOT", kErrTfiRebootRefused, false},
        {"ASKREBOOT", kErrTfiRebootRefused, false},
        {"extract *, <KVINSTDIR>", kErrTfiUnknownCommand},
        {"DELETE <KVINSTDIR>\\none.txt", kErrTfiDelete},
        {"COPY <KVINSTDIR>\\none.txt, <KVUPDDIR>\\", kErrTfiCopy},
    };
    for (const Case& c : cases) {
        // Starts each case with an empty Data folder, so a marker.txt found later can only come
        // from this case.
        fs::remove_all(C("Data"));
        fs::create_directories(C("Data"));
        fs::create_directories(C("Kavira"));
        installer_.privileged = c.privileged;
        const std::string path = Package(std::string(c.line) + "\nEXTRACT marker.txt, <KVUPDDIR>\n");
        EXPECT_FALSE(installer_.RunScript(path, nullptr, FALSE, TRUE)) << c.line;
        EXPECT_EQ(Code(), c.code) << c.line;
        EXPECT_FALSE(fs::exists(C("Data/marker.txt"))) << c.line;
        // Looks both on the test drive and one level above it, where a path with too many ".."
        // steps would land.
        EXPECT_FALSE(fs::exists(C("evil")) || fs::exists(root() / "evil")) << c.line;
        EXPECT_NE(installer_.GetReport().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(installer_.reboots, 0);
    // The line "DEL <SYSDIR>\..\*" would have emptied the Windows folder.
    EXPECT_TRUE(fs::exists(C("Windows/System32")));
}

TEST_F(InstallerTest, RestartOnlyForAPrivilegedUserWhoAgreed) {
    const std::string path = Package("REBOOT\nASKREBOOT\nEXTRACT marker.txt, <KVUPDDIR>\n");
    // With the answer no, both commands ask and the script still runs to its end: two questions,
    // no restart, result TRUE.
    installer_.rebootAnswer = false;
    EXPECT_TRUE(installer_.RunScript(path, nullptr, FALSE, TRUE));
    EXPECT_EQ(installer_.reboots, 0);
    EXPECT_EQ(installer_.boxes.size(), 2u);
    installer_.rebootAnswer = true;
    EXPECT_TRUE(installer_.RunScript(path, nullptr, FALSE, TRUE));
    // The recorded restart does not stop the script, so REBOOT and ASKREBOOT count one each.
    EXPECT_EQ(installer_.reboots, 2);
    EXPECT_TRUE(fs::exists(C("Data/marker.txt")));
}

TEST_F(InstallerTest, AMessageNotAnsweredOkEndsTheRunWithoutAnError) {
    installer_.boxAnswer = IDCANCEL;
    const std::string path = Package("MSGBOX Go on?, 1\nEXTRACT marker.txt, <KVUPDDIR>\n");
    // Reporting is switched on, yet no error may be left: a cancelled box is the user's choice and
    // not a failure.
    EXPECT_FALSE(installer_.RunScript(path, nullptr, TRUE, TRUE));
    EXPECT_EQ(installer_.GetError(), nullptr);
    EXPECT_FALSE(fs::exists(C("Data/marker.txt")));
}

TEST_F(InstallerTest, OnlyAnUnchangedPackageOfTheTrustedSignerRuns) {
    const std::string script = "EXTRACT *, <KVUPDDIR>\n";
    struct Case {
        const char* what;
        // The packages share one path, so each is built only when its turn comes in the loop.
        std::function<std::string()> make;
        int code;
    } cases[] = {
        {"other signer", [&] { return Package(script, &other_); }, kErrTfiPackageRefused},
        {"changed byte",
         [&] {
             const std::string p = Package(script);
             std::string bytes = Read(C("pkg/p.vrnx"));
             // Flips the lowest bit of the last byte. The size stays the same and the signature
             // file is left as it was.
             bytes[bytes.size() - 1] ^= 1;
             std::ofstream(C("pkg/p.vrnx"), std::ios::binary) << bytes;
             return p;
         },
         kErrTfiPackageRefused},
        {"unsigned",
         [&] {
             const std::string p = Package(script);
             fs::remove(C("pkg/p.vrnx.sig"));
             return p;
         },
         kErrTfiPackageRefused},
        {"class", [&] { TestTransferOptions o; o.fileClass = 2; return Package(script, nullptr, o); }, 10113},
        {"type", [&] { TestTransferOptions o; o.fileType = 1; return Package(script, nullptr, o); }, 10114},
    };
    for (const Case& c : cases) {
        const std::string path = c.make();
        EXPECT_FALSE(installer_.RunScript(path, nullptr, TRUE, TRUE)) << c.what;
        EXPECT_EQ(Code(), c.code) << c.what;
        EXPECT_FALSE(fs::exists(C("Data/marker.txt"))) << c.what;
        // Exactly one box per case, the error report, which proves that the script itself showed
        // nothing.
        ASSERT_EQ(installer_.boxes.size(), 1u) << c.what;  // the report
        installer_.boxes.clear();
    }
}

// The package on disk is replaced by another signed one after the check: what runs is what was checked.
std::string g_replacement;
// Used as a plain function pointer that cannot capture anything, so the replacement bytes are
// passed through g_replacement.
void Replace(const std::string& linuxPath) { std::ofstream(linuxPath, std::ios::binary | std::ios::trunc) << g_replacement; }

TEST_F(InstallerTest, APackageSwappedAfterTheCheckRunsAsChecked) {
    // Built first only to get its bytes; the next Package call writes the one that is meant to run
    // over it.
    Package("EXTRACT *, <TEMPDIR>\\other\n");
    g_replacement = Read(C("pkg/p.vrnx"));
    const std::string path = Package("EXTRACT marker.txt, <KVUPDDIR>\n");
    // The hook overwrites the package while RunScript is verifying it. Reading the path a second
    // time would then run the other script and fill Temp/other.
    SetVerifyOpenedHook(&Replace);
    EXPECT_TRUE(installer_.RunScript(path, nullptr, FALSE, TRUE)) << installer_.GetReport();
    EXPECT_TRUE(fs::exists(C("Data/marker.txt")));
    EXPECT_FALSE(fs::exists(C("Temp/other")));
}

}  // namespace
