/*
 * Runs whole command lines against a temporary root and checks the ini file's exact text and the
 * boxes shown. The fixture's Run starts the application object in the test's own process, where a
 * UI driver collects the boxes; two tests also start the built program, to cover its real entry
 * and its standard output. Section spells out one expected reader section, and the larger expected
 * texts are put together from it. The file lives in the fixture's root, so a later run in the same
 * test sees what an earlier one left.
 */
#include "bankini/command_line_mode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "bankini/setup_fundaro_app.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;

// The last two characters of the name choose interface and library: "KAVIRA-USB32" gives CTAPI32
// and ctcore32.DLL. No blank line is included, because saving shrinks the three line ends between
// two added sections to one.
std::string Section(const std::string& name, const std::string& readerName, int port) {
    std::string bits = name.substr(name.size() - 2);
    return "[" + name + "]\r\nStandard=CTAPI" + bits + "\r\nCompanyName=VARNOX\r\nReaderName=" + readerName +
           "\r\nPort=" + std::to_string(port) + "\r\nB1-Reader=0\r\nCtDllName=C:\\Windows\\System32\\ctcore" +
           bits + ".DLL\r\nPinEntry=2\r\n";
}

// Written out again because the program's own texts are local to its file; a changed wording there
// fails here.
const std::string kNoModel =
    "Use '/KV-KB' and/or '/KV-LPT'  and/or '/KV-QX'  and/or '/KV-USB'  and/or '/KV-SER' to install or remove "
    "a "
    "Kavira card reader";
const std::string kAllActive = "Use '/A-KB' OR '/A-LPT' OR '/A-QX' OR '/A-USB' OR '/A-SER'";
const std::string kRemoveWithAdd =
    "You can't use '/D' with the '/A-KB', '/A-LPT', '/A-QX', '/A-USB', '/A-SER',or the '/32' option";

class CommandLineModeTest : public testing_support::TempRootTest {
protected:
    // The tool creates its file but not the folder, so the folder must be there first.
    void SetUp() override { fs::create_directories(root() / "c" / "Windows"); }
    fs::path FilePath() const { return root() / "c" / "Windows" / "hbcikrnl.ini"; }
    // Binary keeps the CR LF pairs as given; the temporary stream is closed at the end of the
    // statement, before a run reads the file.
    void WriteFile(const std::string& text) const { std::ofstream(FilePath(), std::ios::binary) << text; }
    std::optional<std::string> ReadFile() const {
        // A missing file must differ from an empty one, since refused lines must not create it.
        if (!fs::exists(FilePath())) return std::nullopt;
        std::ifstream in(FilePath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void InstallLine(ReaderLine line) {
        // A failed assertion returns from this helper only, and needs it to return void.
        ASSERT_TRUE(
            registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(line), "Installed", 1));
    }
    // Runs the program's start with the command line; the message boxes it showed.
    std::vector<platform::ui::testing::ShownMessageBox> Run(const std::string& line) {
        platform::ui::testing::UiTestDriver driver;
        CSetupFundaroApp app;
        // Refusals too end with the code 0; a box is their only sign.
        EXPECT_EQ(app.RunWithCommandLine(line), 0);
        EXPECT_TRUE(driver.DialogsShown().empty());
        return driver.MessageBoxes();
    }
};

// Sections are appended, 32-bit first, while entries go in right under the header, so the 16-bit
// entry added last comes out on top.
const std::string kUsbActive = "[CardReader]\r\nKAVIRA-USB16=Active\r\nKAVIRA-USB32=Active\r\n\r\n" +
                               Section("KAVIRA-USB32", "Kavira USB", 52) +
                               Section("KAVIRA-USB16", "Kavira USB", 52) + "\r\n";

TEST_F(CommandLineModeTest, OptionsEditTheFileOrAreRefused) {
    const std::string kb = "[CardReader]\r\nKAVIRA-KB16=Active\r\nOther=Installed\r\n\r\n" +
                           Section("KAVIRA-KB16", "Kavira Keyboard", 50) + "\r\n[Other]\r\nPort=1\r\n";
    // Only the first entry names the maker on its own line. The second reader has the maker just
    // in its section's CompanyName, so "/D-PCSC" leaves it alone.
    const std::string pcsc =
        "[CardReader]\r\nVARNOX Kavira USB 0=Active\r\nKAVIRA-SER16=Installed\r\n\r\n"
        "[VARNOX Kavira USB 0]\r\nPort=1\r\n\r\n" +
        Section("KAVIRA-SER16", "Kavira SER", 100);
    // In the row with "/A-KB /A-LPT" both come out Active, because without "/32" no registration
    // demotes the others.
    struct Case {
        const char* line;
        std::optional<std::string> before;
        std::optional<std::string> after;  // nothing: no file
        std::string box;                   // empty: none
    } cases[] = {
        {"/kv-usb /a-usb /32", std::nullopt, kUsbActive, ""},
        {"/KV-KB /D", kb, "[CardReader]\r\nOther=Installed\r\n\r\n[Other]\r\nPort=1\r\n", ""},
        {"/KV-KB /D /32", kb, kb, kRemoveWithAdd},
        {"/KV-KB /A-KB /D", kb, kb, kRemoveWithAdd},
        {"/D-PCSC", pcsc,
         "[CardReader]\r\nKAVIRA-SER16=Installed\r\n\r\n" + Section("KAVIRA-SER16", "Kavira SER", 100), ""},
        {"/D-ALL",
         "[CardReader]\r\nKAVIRA-KB16=Active\r\nVARNOX Kavira USB 0=Active\r\nOther=Installed\r\n"
         "KAVIRA-SER16=Installed\r\n\r\n" +
             Section("KAVIRA-KB16", "Kavira Keyboard", 50) +
             "\r\n[VARNOX Kavira USB 0]\r\nPort=1\r\n\r\n[Other]\r\nPort=1\r\n\r\n" +
             Section("KAVIRA-SER16", "Kavira SER", 100),
         "[CardReader]\r\nOther=Installed\r\n\r\n[Other]\r\nPort=1\r\n\r\n", ""},
        {"/A-KB /A-LPT /KV-KB /KV-LPT", std::nullopt,
         "[CardReader]\r\nKAVIRA-LPT16=Active\r\nKAVIRA-KB16=Active\r\n\r\n" +
             Section("KAVIRA-KB16", "Kavira Keyboard", 50) + Section("KAVIRA-LPT16", "Kavira LPT", 51) +
             "\r\n",
         ""},
        {"/A-KB /A-LPT /A-USB /A-SER /KV-KB", std::nullopt, std::nullopt, kAllActive},
        {"/OS", std::nullopt, std::nullopt, kNoModel},
        {"/32 /A-SER", kb, kb, kNoModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The rows share one root, so the file of the row before must go.
        fs::remove(FilePath());
        if (c.before) WriteFile(*c.before);
        auto boxes = Run(c.line);
        EXPECT_EQ(ReadFile(), c.after);
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].caption, "Setup HBCIKRLN.INI");
            EXPECT_FALSE(boxes[0].hasOwner);
            EXPECT_EQ(boxes[0].type, MB_ICONERROR);
        }
    }
}

TEST_F(CommandLineModeTest, HelpBox) {
    for (const char* line : {"/H", "/AUTO /h /KV-USB"}) {
        auto boxes = Run(line);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].type, MB_ICONINFORMATION);
        // rfind from position 0 can match only there, so this tests the prefix.
        EXPECT_EQ(boxes[0].text.rfind("Comandline options:\n\n/KV-KB\tInstall Kavira KB\n", 0), 0u);
        EXPECT_NE(boxes[0].text.find("\n/H\tShow this message\n\nVersion:\t1.0.2"), std::string::npos);
        EXPECT_FALSE(fs::exists(FilePath()));
    }
}

// The shell's --help: the program's usage and the help box's own text on the standard output, the code
// 0, no box and no ini file.
TEST_F(CommandLineModeTest, HelpOnTheShellPrintsTheUsageWithTheHelpBoxsText) {
    const auto boxes = Run("/H");
    ASSERT_EQ(boxes.size(), 1u);
    const testing_support::ProgramRun run = testing_support::RunForOutput("bankini", {"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("usage: bankini [/AUTO] [/KV-KB]", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n\n" + boxes[0].text + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(CommandLineModeTest, AutomaticChoiceFollowsTheInstallation) {
    // Nothing installed: nothing to do and nothing to say.
    EXPECT_TRUE(Run("/AUTO").empty());
    // The read-only look at the file creates none, and the run ends before the writable open.
    EXPECT_FALSE(fs::exists(FilePath()));

    // The first USB reader alone: its sections, active.
    InstallLine(eReaderLineUsb);
    EXPECT_TRUE(Run("/AUTO").empty());
    EXPECT_EQ(ReadFile(), kUsbActive);

    // With the keyboard reader too, the first reader of the installation becomes active.
    InstallLine(eReaderLineKb);
    EXPECT_TRUE(Run("/auto /d").empty());
    auto text = ReadFile().value_or("");
    // USB is flagged active by the file, the keyboard as first found. USB is added last, so its
    // exclusive 32-bit entry sets both keyboard entries to Installed.
    EXPECT_EQ(text.rfind("[CardReader]\r\nKAVIRA-USB16=Active\r\nKAVIRA-USB32=Active\r\n"
                         "KAVIRA-KB16=Installed\r\nKAVIRA-KB32=Installed\r\n",
                         0),
              0u)
        << text;
}

TEST_F(CommandLineModeTest, NoWindowsFolderNoFileAndNoBox) {
    // Without the folder the writable open fails, which ends the run silently.
    fs::remove_all(root() / "c" / "Windows");
    EXPECT_TRUE(Run("/KV-USB").empty());
    EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(CommandLineModeTest, TheProgramRunsItsCommandLine) {
    testing_support::ChildProcess program("bankini", {"/KV-SER", "/A-SER"});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 0u);
    // Without "/32" only the 16-bit section is written.
    EXPECT_EQ(ReadFile(), "[CardReader]\r\nKAVIRA-SER16=Active\r\n\r\n" +
                              Section("KAVIRA-SER16", "Kavira SER", 100) + "\r\n");
}

}  // namespace
