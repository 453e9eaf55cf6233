// A 50 MB download from a real nginx shown as a page shows it: GetFile's progress moves the
// device manager's progress dialog (its bar and the package text), whose picture is kept half way
// in KAVIRA_SCREENSHOT_DIR when that is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/system/su_lang_mgr.h"
#include "devcenter/pages/progress_dlg.h"
#include "devcenter/updates/online/file_download.h"
#include "platform/ui/progress_ctrl.h"
#include "testing/language_files.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/web_server.h"

namespace {

// The page's side of a download, on the progress dialog.
struct ProgressDialogPage : DownloadPage {
    CProgressDlg& dialog;
    bool keptPicture = false;
    explicit ProgressDialogPage(CProgressDlg& d) : dialog(d) {}

    // Turns the byte counts into a position and walks the dialog up to it one Step at a time, so a
    // report that jumps from 10 to 13 makes three steps.
    void ShowProgress(std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsed) override {
        const int position = PackageProgressPosition(bytes, expected);
        // Steps only go forward: a position below the one shown, say 20 after 60, needs a new
        // start before the loop can reach it.
        if (position < dialog.GetStepsDone()) dialog.Start(100);
        while (dialog.GetStepsDone() < position) dialog.Step();
        dialog.SetDlgItemText(IDC_PROGRESS_GROUP, PackageProgressText(bytes, expected, elapsed));
        const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR");
        // Reports may skip 50 itself, hence the range. The flag takes the save's result, so a
        // failed save is tried again at the next report.
        if (position >= 50 && !keptPicture && folder != nullptr) {
            keptPicture = platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/devcenter_download.png");
        }
    }
    void PumpMessages() override { platform::ui::PumpWaitingMessages(); }
    bool IsCancelled() override { return false; }
    void ClearCancel() override {}
    // Nobody is there to answer, so an error is cancelled at once instead of waiting.
    int ShowError(DWORD, const std::string&) override { return IDCANCEL; }
    void UseBrowser() override {}
};

class DownloadProgressTest : public testing_support::TempRootTest {
protected:
    // Proxy settings of the machine must not divert the request to the local server; programs
    // differ in which spelling they read, so both are covered.
    testing_support::ScopedEnv proxy_{"https_proxy", nullptr};
    testing_support::ScopedEnv proxyUpper_{"HTTPS_PROXY", nullptr};
    testing_support::ScopedEnv all_{"all_proxy", nullptr};
    testing_support::ScopedEnv allUpper_{"ALL_PROXY", nullptr};
};

TEST_F(DownloadProgressTest, FiftyMegabytesMoveTheProgressDialog) {
    testing_support::TestWebServer server;
    ASSERT_TRUE(server.Ok()) << server.Problem();
    ASSERT_TRUE(server.TrustInRoot());
    ASSERT_TRUE(testing_support::CopyLanguageFiles(root() / "c" / "Lang", {"KVSU_EN.lan"}));
    ASSERT_TRUE(GetLanguageManager().Load("KVSU", "EN", "C:\\Lang"));
    // 50 * 1,048,576 = 52,428,800 bytes, which is the 51200 KB looked for in the package text
    // below.
    const std::size_t size = 50u << 20;
    server.WriteDocument("pkg/update.vrnx", std::string(size, 'u'));

    platform::ui::testing::UiTestDriver ui;
    CProgressDlg dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.ShowWindow(SW_SHOW);
    // With 100 steps, one step stands for one percent.
    dialog.Start(100);
    ProgressDialogPage page(dialog);
    ASSERT_TRUE(GetFile(kPackageDownload, page, nullptr, server.HttpsBase() + "/pkg/update.vrnx", "C:\\update.vrnx", size));
    EXPECT_EQ(dialog.GetStepsDone(), 100);
    // The step count is the dialog's own; this checks that the bar control followed it.
    EXPECT_EQ(dynamic_cast<CProgressCtrl*>(dialog.GetDlgItem(IDC_PROGRESS_BAR))->GetPos(), 100);
    EXPECT_NE(dialog.GetDlgItemText(IDC_PROGRESS_GROUP).find("51200 KB"), std::string::npos)
        << dialog.GetDlgItemText(IDC_PROGRESS_GROUP);
    // Drive C: is the folder "c" under the test's root.
    EXPECT_EQ(std::filesystem::file_size(root() / "c" / "update.vrnx"), size);
    dialog.DestroyWindow();
    GetLanguageManager().Unload();
}

}  // namespace
