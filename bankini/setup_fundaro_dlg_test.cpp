/*
 * Drives the tool's dialogs by script, from the application object down to the ini file on disk.
 * Each test queues one script per expected dialog and then calls RunMainDialog, which blocks until
 * the main dialog closes. The main script comes first; the scripts behind it serve the dialogs
 * that its clicks open, in that order. Afterwards the tests look at the driver's record of dialogs
 * and message boxes and at the file.
 */
#include "bankini/setup_fundaro_dlg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bankini/resource_ids.h"
#include "bankini/setup_fundaro_app.h"
#include "platform/ui/button.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;

class SetupFundaroDlgTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { fs::create_directories(root() / "c" / "Windows"); }
    fs::path FilePath() const { return root() / "c" / "Windows" / "hbcikrnl.ini"; }
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // dialog opens the file.
    void WriteFile(const std::string& text) const { std::ofstream(FilePath(), std::ios::binary) << text; }
    std::string ReadFile() const {
        std::ifstream in(FilePath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Starts the program without a command line; the scripts queued drive the main dialog and
    // then the dialogs it opens, in order.
    void RunMainDialog() {
        CSetupFundaroApp app;
        EXPECT_EQ(app.RunWithCommandLine(""), 0);
        // Fatal, because front() on an empty list would be undefined.
        ASSERT_FALSE(driver.DialogsShown().empty());
        EXPECT_EQ(driver.DialogsShown().front(), IDD_SETUPFUNDARO_DIALOG);
        // Catches a dialog that opened without a script queued for it.
        EXPECT_EQ(driver.UnexpectedDialogs(), 0);
    }

    // Has to be given its scripts before RunMainDialog; a script queued later would find no
    // dialog.
    UiTestDriver driver;
};

TEST_F(SetupFundaroDlgTest, ShowsTheFileAndOpensHelpAndAbout) {
    WriteFile("[CardReader]\r\nOther=Active\r\n");
    driver.OnNextDialog([](CDialog& main) {
        EXPECT_EQ(main.GetWindowText(), "Setup HBCIKRNL.INI");
        EXPECT_NE(main.GetIcon(TRUE), nullptr);
        EXPECT_NE(main.GetIcon(FALSE), nullptr);
        EXPECT_EQ(main.GetDlgItemText(IDC_INI_TEXT), "[CardReader]\r\nOther=Active\r\n");
        EXPECT_FALSE(Click(main, IDC_TEST));  // hidden
        EXPECT_TRUE(Click(main, ID_HELP));
        EXPECT_TRUE(platform::ui::testing::ChooseSystemCommand(main, IDM_ABOUTBOX));
        EXPECT_TRUE(Click(main, IDCANCEL));
    });
    driver.OnNextDialog([](CDialog& help) {
        EXPECT_EQ(help.GetTemplateId(), IDD_CMD_INFO);
        EXPECT_EQ(help.GetWindowText(), "Hilfe zu Kommandozeilenoptionen");
        Click(help, IDOK);
    });
    driver.OnNextDialog([](CDialog& about) {
        EXPECT_EQ(about.GetTemplateId(), IDD_ABOUTBOX);
        // The date is followed directly by the time, with no separator. A one-digit day is padded
        // with a blank, which the class [ 0-9] allows for.
        EXPECT_TRUE(std::regex_match(about.GetDlgItemText(IDC_BUILD_DATE),
                                     std::regex("[A-Z][a-z]{2} [ 0-9]\\d \\d{4}\\d{2}:\\d{2}:\\d{2}")))
            << about.GetDlgItemText(IDC_BUILD_DATE);
        Click(about, IDOK);
    });
    RunMainDialog();
    // The order of opening proves that help came from the button and the about box from the window
    // menu.
    EXPECT_EQ(driver.DialogsShown(), (std::vector<int>{IDD_SETUPFUNDARO_DIALOG, IDD_CMD_INFO, IDD_ABOUTBOX}));
}

TEST_F(SetupFundaroDlgTest, OptionDialogKeepsOneActiveReader) {
    // The click on IDC_ADD returns only after the option dialog has ended, so the next script runs
    // inside it.
    driver.OnNextDialog([](CDialog& main) {
        Click(main, IDC_ADD);
        Click(main, IDCANCEL);
    });
    driver.OnNextDialog([](CDialog& options) {
        EXPECT_EQ(options.GetCheckedRadioButton(IDC_CTAPI_16, IDC_CTAPI_16_32), IDC_CTAPI_16_32);
        // Nothing chosen: told, and the dialog stays.
        Click(options, IDOK);
        EXPECT_TRUE(options.IsRunning());
        // "Aktivieren" is offered only for a chosen reader.
        EXPECT_FALSE(Click(options, IDC_ACTIVE_KB));
        Click(options, IDC_MODEL_KB);
        Click(options, IDC_MODEL_USB);
        EXPECT_TRUE(Click(options, IDC_ACTIVE_KB));
        // The second click has to clear the keyboard box that the line before had checked.
        EXPECT_TRUE(Click(options, IDC_ACTIVE_USB));
        EXPECT_EQ(options.IsDlgButtonChecked(IDC_ACTIVE_KB), BST_UNCHECKED);
        EXPECT_EQ(options.IsDlgButtonChecked(IDC_ACTIVE_USB), BST_CHECKED);
        // Dropping a reader clears and disables its "Aktivieren" box.
        Click(options, IDC_MODEL_USB);
        EXPECT_EQ(options.IsDlgButtonChecked(IDC_ACTIVE_USB), BST_UNCHECKED);
        EXPECT_FALSE(options.GetDlgItem(IDC_ACTIVE_USB)->IsWindowEnabled());
        // Two active readers cannot be chosen by clicking; set directly, OK refuses them.
        Click(options, IDC_MODEL_USB);
        // CheckDlgButton sets the state without the click handling that would clear the other box,
        // which is the only way here to reach the check in OnOK.
        options.CheckDlgButton(IDC_ACTIVE_KB, BST_CHECKED);
        options.CheckDlgButton(IDC_ACTIVE_USB, BST_CHECKED);
        Click(options, IDOK);
        EXPECT_TRUE(options.IsRunning());
        Click(options, IDCANCEL);
    });
    RunMainDialog();
    // One box for each refused OK: first nothing chosen, then two active.
    ASSERT_EQ(driver.MessageBoxes().size(), 2u);
    EXPECT_EQ(driver.MessageBoxes()[0].text, "Bitte w\xe4hlen Sie mindestens einen Kavira Leser");
    EXPECT_EQ(driver.MessageBoxes()[1].text, "Es kann nur ein Chipkartenleser im System aktiv sein");
    for (const auto& box : driver.MessageBoxes()) {
        EXPECT_EQ(box.type, MB_ICONERROR);
        EXPECT_TRUE(box.hasOwner);
    }
    EXPECT_FALSE(fs::exists(FilePath()));  // cancelled: nothing written, not even created
}

TEST_F(SetupFundaroDlgTest, ButtonsEditTheFileAndShowIt) {
    WriteFile("[CardReader]\r\nVARNOX Kavira USB 0=Active\r\n\r\n[VARNOX Kavira USB 0]\r\nPort=1\r\n");
    // Filled inside the script and checked after the run; capturing by reference works because
    // RunMainDialog returns before the vector goes out of scope.
    std::vector<std::string> shown;
    driver.OnNextDialog([&shown](CDialog& main) {
        Click(main, IDC_ADD);
        // The field is already refreshed at this point, since the handler calls ShowFile before
        // the click returns.
        shown.push_back(main.GetDlgItemText(IDC_INI_TEXT));
        Click(main, IDC_ADD);
        shown.push_back(main.GetDlgItemText(IDC_INI_TEXT));
        Click(main, IDC_REMOVE_PCSC);
        shown.push_back(main.GetDlgItemText(IDC_INI_TEXT));
        Click(main, IDC_REMOVE);
        shown.push_back(main.GetDlgItemText(IDC_INI_TEXT));
        Click(main, IDCANCEL);
    });
    // Serial reader, active, 16 and 32 bit.
    driver.OnNextDialog([](CDialog& options) {
        Click(options, IDC_MODEL_SER);
        Click(options, IDC_ACTIVE_SER);
        Click(options, IDOK);
    });
    // Keyboard reader, 16 bit only, not active.
    driver.OnNextDialog([](CDialog& options) {
        Click(options, IDC_MODEL_KB);
        Click(options, IDC_CTAPI_16);
        Click(options, IDOK);
    });
    RunMainDialog();
    ASSERT_EQ(shown.size(), 4u);
    // rfind with position 0 tests for a prefix. The maker's line has turned from Active to
    // Installed because the serial reader was added as active with 32-bit entries.
    EXPECT_EQ(shown[0].rfind("[CardReader]\r\nKAVIRA-SER16=Active\r\nKAVIRA-SER32=Active\r\n"
                             "VARNOX Kavira USB 0=Installed\r\n",
                             0),
              0u)
        << shown[0];
    EXPECT_NE(shown[0].find("[KAVIRA-SER32]"), std::string::npos);
    // The keyboard line goes in on top as Installed, and the serial reader stays Active because
    // the new one is not active.
    EXPECT_EQ(shown[1].rfind("[CardReader]\r\nKAVIRA-KB16=Installed\r\nKAVIRA-SER16=Active\r\n", 0), 0u)
        << shown[1];
    EXPECT_EQ(shown[1].find("[KAVIRA-KB32]"), std::string::npos);
    // Searches for the name without brackets, so the [CardReader] line and the section must both
    // be gone.
    EXPECT_EQ(shown[2].find("VARNOX Kavira USB 0"), std::string::npos);
    EXPECT_NE(shown[2].find("[KAVIRA-KB16]"), std::string::npos);
    // Removing the last readers leaves the [CardReader] header and one empty line, not an empty
    // file.
    EXPECT_EQ(shown[3], "[CardReader]\r\n\r\n");
    EXPECT_EQ(ReadFile(), shown[3]);
}

}  // namespace
