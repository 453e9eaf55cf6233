// The credential and error dialogs, driven by control id offscreen, with their texts from the
// English language file; screenshots go to KAVIRA_SCREENSHOT_DIR when it is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/online/http_auth_dlg.h"
#include "devcenter/updates/online/internet_error_dlg.h"
#include "devcenter/updates/hardware/read_me_dlg.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/button.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;

// Called from inside the dialog callbacks, since the dialog has to be open while its picture is
// taken. Without the variable it does nothing, so the checks run the same either way.
void Keep(CDialog& dialog, const char* name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/" + name);
}

// Gives each test its dialog texts from a private copy of the language file. The folder "c" under
// the test's root stands for drive C:, so the file copied to root()/c/Lang is the one loaded from
// C:\Lang.
class OnlineDialogTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The copy has to come before Load, which reads from that folder. ASSERT stops the set-up
        // here, as the text comparisons below mean nothing without the file.
        ASSERT_TRUE(testing_support::CopyLanguageFiles(root() / "c" / "Lang", {"KVSU_EN.lan"}));
        ASSERT_TRUE(GetLanguageManager().Load("KVSU", "EN", "C:\\Lang"));
    }
    void TearDown() override { GetLanguageManager().Unload(); }
};

// Ask is modal and returns only when the dialog ends, so the callback that plays the user is
// registered before the call. User, password and remember go in as the starting values and come
// back changed on IDOK.
TEST_F(OnlineDialogTest, CredentialDialogShowsTheStatusAndGivesBackWhatWasTyped) {
    UiTestDriver driver;
    driver.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetTemplateId(), IDD_HTTP_AUTH);
        EXPECT_EQ(d.GetWindowText(), "Sign-in required");
        EXPECT_EQ(d.GetDlgItemText(IDC_AUTH_STATUS), "407");
        EXPECT_EQ(d.GetDlgItemText(IDC_AUTH_USER), "stored user");
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_AUTH_REMEMBER), BST_UNCHECKED);
        d.SetDlgItemText(IDC_AUTH_USER, "proxyuser");
        d.SetDlgItemText(IDC_AUTH_PASSWORD, "proxypass");
        EXPECT_TRUE(Click(d, IDC_AUTH_REMEMBER));
        Keep(d, "devcenter_http_auth.png");
        EXPECT_TRUE(Click(d, IDOK));
    });
    CHttpAuthPrompt prompt;
    std::string user = "stored user", password = "stored";
    BOOL remember = FALSE;
    EXPECT_EQ(prompt.Ask(407, user, password, remember), IDOK);
    EXPECT_EQ(user, "proxyuser");
    EXPECT_EQ(password, "proxypass");
    EXPECT_TRUE(remember);

    // Its second button declines, and nothing typed is handed back.
    driver.OnNextDialog([](CDialog& d) {
        d.SetDlgItemText(IDC_AUTH_USER, "typed");
        EXPECT_TRUE(Click(d, IDC_AUTH_CANCEL));
    });
    // The three variables still hold the first round's results. After a cancel the user name must
    // therefore be "proxyuser", not the "typed" entered in this round.
    EXPECT_EQ(prompt.Ask(401, user, password, remember), IDCANCEL);
    EXPECT_EQ(user, "proxyuser");
    EXPECT_EQ(driver.UnexpectedDialogs(), 0);
}

// Checks that each button ends the dialog with its own id, and that the browser button also hands
// the page's address to the shell launcher. The launcher is replaced for the whole test, so no
// real browser starts and the calls can be counted.
TEST_F(OnlineDialogTest, ErrorDialogOffersRetryBrowserAndCancel) {
    std::vector<std::vector<std::string>> opened;
    // The lambda holds a reference to the local `opened`, so it must not stay installed after the
    // test; `previous` is kept to be put back at the end.
    auto previous = platform::SetShellLauncher([&](const std::vector<std::string>& argv) {
        opened.push_back(argv);
        return true;
    });
    UiTestDriver driver;
    driver.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetTemplateId(), IDD_INTERNET_ERROR);
        EXPECT_EQ(d.GetWindowText(), "Download error");
        EXPECT_EQ(d.GetDlgItemText(IDC_HTTP_ERROR_TEXT), "The file big.vrnx is not complete.");
        EXPECT_EQ(d.GetDlgItemText(IDC_HTTP_ERROR_CODE), "Error code: 30015");
        Keep(d, "devcenter_internet_error.png");
        EXPECT_TRUE(Click(d, IDC_HTTP_BROWSER));
    });
    CInternetErrorDlg browser(30015, "The file big.vrnx is not complete.");
    EXPECT_EQ(browser.DoModal(), IDC_HTTP_BROWSER);
    ASSERT_EQ(opened.size(), 1u);
    // The address is the last argument of the launch command, whatever stands before it.
    EXPECT_EQ(opened[0].back(), "https://www.varnox.example/treiber");

    for (int button : {IDOK, IDCANCEL}) {
        driver.OnNextDialog([button](CDialog& d) { EXPECT_TRUE(Click(d, button)); });
        CInternetErrorDlg dialog(12045, "certificate");
        EXPECT_EQ(dialog.DoModal(), button);
    }
    // Still the one launch from the first dialog: neither Retry nor Cancel opened the page.
    EXPECT_EQ(opened.size(), 1u);

    // Nothing on the desktop opens the page: the user is told which address could not be opened.
    platform::SetShellLauncher([](const std::vector<std::string>&) { return false; });
    driver.OnNextDialog([](CDialog& d) { EXPECT_TRUE(Click(d, IDC_HTTP_BROWSER)); });
    CInternetErrorDlg unopened(30015, "The file big.vrnx is not complete.");
    // A failed launch does not change the dialog's result; it only adds the message box checked
    // next.
    EXPECT_EQ(unopened.DoModal(), IDC_HTTP_BROWSER);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(driver.MessageBoxes()[0].text,
              "https://www.varnox.example/treiber could not be opened: no program on this desktop opens it.");
    platform::SetShellLauncher(previous);
}

}  // namespace

namespace {

// The read-me window shows its local page; without a printer on the machine, Print (the button and
// the link alike) writes the page into the PDF file the user names, and Continue/Cancel end it.
TEST_F(OnlineDialogTest, ReadMeShowsThePageAndPrintsItIntoAPdfFile) {
    namespace fs = std::filesystem;
    if (CHtmlView::PrinterAvailable()) GTEST_SKIP() << "this machine has a printer: the PDF path is not taken";
    // The stream is a temporary, destroyed at the end of this statement, so the page is written
    // and closed before the dialog reads it.
    std::ofstream(root() / "c" / "readme.htm") << "<html><body><h1>Before the update</h1>"
                                                  "<p>Keep the reader plugged in.</p></body></html>";
    UiTestDriver driver;
    // The three answers are used up in order by the three print clicks below: button, link,
    // button. The last one, nullopt, stands for a cancelled file dialog.
    driver.AnswerNextFileDialog("C:\\out\\first.pdf");
    driver.AnswerNextFileDialog("C:\\out\\second.pdf");
    driver.AnswerNextFileDialog(std::nullopt);
    fs::create_directories(root() / "c" / "out");
    driver.OnNextDialog([&](CDialog& d) {
        EXPECT_EQ(d.GetWindowText(), "Read me");
        EXPECT_EQ(d.GetDlgItemText(IDOK), "Continue");
        // A cast to a reference throws std::bad_cast when some other dialog turns up, so the test
        // fails here instead of using a wrong type.
        auto& readMe = dynamic_cast<CReadMeDlg&>(d);
        EXPECT_NE(readMe.GetView().GetDocumentText().find("Keep the reader plugged in."), std::string::npos);
        Keep(d, "readme_dialog.png");
        EXPECT_TRUE(Click(d, IDC_README_PRINT));
        EXPECT_TRUE(Click(d, IDC_README_PRINT_LINK));
        EXPECT_TRUE(Click(d, IDC_README_PRINT));  // the user cancels the file dialog: nothing printed
        EXPECT_TRUE(Click(d, IDOK));
    });
    CReadMeDlg dialog;
    dialog.m_strUrl = "C:\\readme.htm";
    EXPECT_EQ(dialog.DoModal(), IDOK);
    for (const char* name : {"first.pdf", "second.pdf"}) {
        std::ifstream pdf(root() / "c" / "out" / name, std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(pdf), {});
        // rfind with position 0 matches at the start of the file and nowhere else. A PDF that was
        // not written reads as an empty string, which fails this check and the size check, each
        // naming the file.
        EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u) << name;
        EXPECT_GT(bytes.size(), 500u) << name;
    }
    // Three file dialogs but two messages: the cancelled print reports nothing.
    ASSERT_EQ(driver.MessageBoxes().size(), 2u);
    EXPECT_EQ(driver.MessageBoxes()[0].text, "The page was printed to the file C:\\out\\first.pdf.");
    EXPECT_EQ(driver.FileDialogs().size(), 3u);

    // The same dialog object is run a second time, this time ended by Cancel, so DoModal has to
    // work again after an earlier run.
    driver.OnNextDialog([](CDialog& d) { EXPECT_TRUE(Click(d, IDCANCEL)); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(driver.UnexpectedDialogs(), 0);
}

}  // namespace
