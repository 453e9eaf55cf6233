// The calling-home window against a real nginx, the PC/SC service's answers scripted, offscreen on
// the test clock: a page that grows in and closes itself, the page's commands, pages that want no
// window. The window keeps its screenshot in KAVIRA_SCREENSHOT_DIR when that is set.
#include "devcenter/updates/online/su_calling_home_dlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QWidget>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/pictures/program_icon.h"
#include "testing/devcenter/online_test_fixture.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/messages.h"
#include "platform/ui/screen.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/fake_clock.h"
#include "testing/eventually.h"
#include "testing/fake_ctapi.h"
#include "testing/web_contract.h"

namespace {

using online_testing::OnlineTest;
using testing_support::CallingHomePageSpec;

class CallingHomeWindowTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        fake_.Info("GET_CONNECTED_READERS", 0, "<CONNECTED_READERS></CONNECTED_READERS>");
        fake_.Info("SET_PARAM_CH_RESTART", 0, "");
        ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER)
                        .WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue,
                                     (server_.HttpsBase() + "/" + testing_support::kCallingHomePath).c_str()));
        launcher_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv.back());
            return true;
        });
    }
    void TearDown() override {
        platform::SetShellLauncher(launcher_);
        CPcScReaderMgr::SetLibraryName(previous_);
        OnlineTest::TearDown();
    }

    // Moves the test clock in steps of `stepMs`, running the window's timers, until the condition
    // holds (false after `limit` steps).
    template <typename Condition>
    bool RunUntil(Condition condition, std::uint64_t stepMs = 1, int limit = 5000) {
        for (int i = 0; i < limit; ++i) {
            platform::ui::PumpWaitingMessages();
            if (condition()) return true;
            clock_.Advance(stepMs);
        }
        return false;
    }

    platform::ui::testing::UiTestDriver driver_;
    testing_support::FakeClock clock_;
    testing_support::FakeCtapi fake_;
    std::string previous_;
    platform::ShellLauncher launcher_;
    std::vector<std::string> opened_;
};

TEST_F(CallingHomeWindowTest, GrowingPageOpensWithItsSizeAndClosesAfterItsTime) {
    CallingHomePageSpec spec;
    spec.body = "<h2>Your reader is ready</h2><p>Thank you for plugging it in.</p>";
    spec.parameters = {{"size_x", "402"}, {"size_y", "300"}, {"autoclose", "4000"}, {"restart", "600"},
                       {"grow_xy", "10"}, {"screen_mode", "grow"}};
    testing_support::WriteCallingHomePage(server_, spec);
    CSuCallingHomeDlg dialog("devcenter /CH /PNP");
    ASSERT_TRUE(dialog.RequestPage()) << dialog.GetFailure();
    EXPECT_NE(fake_.LogText().find("<CH_RESTART>600</CH_RESTART>"), std::string::npos);
    ASSERT_TRUE(dialog.Start());
    EXPECT_FALSE(dialog.IsWindowVisible());  // invisible until the page is loaded
    // The window stands for the program: it carries the program's icon.
    EXPECT_EQ(dialog.GetIcon(TRUE), ProgramIcon());
    EXPECT_EQ(dialog.GetIcon(FALSE), ProgramIcon());
    ASSERT_TRUE(RunUntil([&] { return dialog.IsPageShown(); }, 100, 100));
    EXPECT_TRUE(dialog.IsWindowVisible());
    ASSERT_TRUE(RunUntil([&] { return dialog.GetWindowRectangle().Width() >= 402; }));
    // Whole steps of 10: up to 9 pixels larger than asked.
    EXPECT_EQ(dialog.GetWindowRectangle().Width(), 410);
    EXPECT_EQ(dialog.GetWindowRectangle().Height(), 300);
    CRect work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(dialog.GetWindowRectangle().left, work.right / 2 - 201);
    EXPECT_NE(dialog.GetBrowser().GetDocumentText().find("Your reader is ready"), std::string::npos);
    // Autoclose after 4 s, then it shrinks away.
    EXPECT_FALSE(RunUntil([&] { return dialog.HasEnded(); }, 100, 38));
    ASSERT_TRUE(RunUntil([&] { return dialog.HasEnded(); }, 1, 1000));
}

TEST_F(CallingHomeWindowTest, PageCommandsOpenWebAddressesOnlyAndClose) {
    CallingHomePageSpec spec;
    spec.parameters = {{"size_x", "300"}, {"size_y", "200"}, {"screen_mode", "show"}};
    spec.commandLinks = {"CMD:URL::https://Example.org/Path?A=B", "cmd:url::C:\\Windows\\notepad.exe", "CMD:EXIT"};
    testing_support::WriteCallingHomePage(server_, spec);
    CSuCallingHomeDlg dialog("devcenter /CH /RESTART");
    ASSERT_TRUE(dialog.RequestPage()) << dialog.GetFailure();
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(RunUntil([&] { return dialog.IsPageShown(); }, 100, 100));
    EXPECT_EQ(dialog.GetWindowRectangle().Width(), 300);
    // Without autoclose the window stays.
    EXPECT_FALSE(RunUntil([&] { return dialog.HasEnded(); }, 1000, 20));
    auto& browser = dialog.GetBrowser();
    ASSERT_TRUE(platform::ui::testing::ClickHtmlLink(browser, "CMD:URL::https://Example.org/Path?A=B"));
    ASSERT_TRUE(platform::ui::testing::ClickHtmlLink(browser, "cmd:url::C:\\Windows\\notepad.exe"));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], "https://Example.org/Path?A=B");
    EXPECT_FALSE(dialog.HasEnded());
    ASSERT_TRUE(platform::ui::testing::ClickHtmlLink(browser, "CMD:EXIT"));
    EXPECT_TRUE(RunUntil([&] { return dialog.HasEnded(); }));
}

TEST_F(CallingHomeWindowTest, PagesWithoutAWindowModeShowNothingButSetTheInterval) {
    for (const char* mode : {"none", "popup", ""}) {
        CallingHomePageSpec spec;
        spec.parameters = {{"restart", "30"}};
        if (*mode != '\0') spec.parameters["screen_mode"] = mode;
        testing_support::WriteCallingHomePage(server_, spec);
        fake_.Reset();
        fake_.Info("GET_CONNECTED_READERS", 0, "<CONNECTED_READERS></CONNECTED_READERS>");
        CSuCallingHomeDlg dialog("devcenter /CH /RESTART");
        EXPECT_FALSE(dialog.RequestPage()) << mode;
        EXPECT_EQ(dialog.GetFailure(), "") << mode;
        EXPECT_NE(fake_.LogText().find("<CH_RESTART>60</CH_RESTART>"), std::string::npos) << mode;
    }
    // A page that fails its check shows nothing and tells why.
    CallingHomePageSpec wrong;
    wrong.wrongDigest = true;
    testing_support::WriteCallingHomePage(server_, wrong);
    CSuCallingHomeDlg dialog("devcenter /CH /RESTART");
    EXPECT_FALSE(dialog.RequestPage());
    EXPECT_EQ(dialog.GetFailure(), "30000 ISC (0)");

    // A server that refuses the request line as too long: shown nothing, told as a 414.
    const std::string address = server_.HttpsBase() + "/refuses-long-requests";
    ASSERT_TRUE(CRegistry(HKEY_CURRENT_USER).WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue, address.c_str()));
    CSuCallingHomeDlg refused("devcenter /CH /RESTART");
    EXPECT_FALSE(refused.RequestPage());
    EXPECT_EQ(refused.GetFailure(),
              "30000 TransferFileRaw (414): the server refused the request as too long (HTTP 414 URI Too Long)");
}

// "CMD:DEVCENTER::UPDATE" starts the device manager with "/C1" and lets its window come up in front:
// the page stays, no longer above other windows; "CMD:DEVCENTER::UPDATE_EXIT" also ends the run.
TEST_F(CallingHomeWindowTest, UpdateCommandStartsTheDeviceManagerAndEnds) {
    // The device manager of the machine: a stand-in that records its arguments.
    const auto install = root() / "c" / "Program Files" / "Kavira";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(KAVIRA_DEVCENTER_STANDIN, install / "devcenter");
    ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE)
                    .WriteString(CEditionDataMgr::kProductKey, "InstallDir", "C:\\Program Files\\Kavira"));
    const auto record = root() / "starts.txt";
    testing_support::ScopedEnv recording("KAVIRA_RECORD_FILE", record.c_str());
    CallingHomePageSpec spec;
    spec.parameters = {{"size_x", "300"}, {"size_y", "200"}, {"screen_mode", "show"}};
    spec.commandLinks = {"CMD:DEVCENTER::UPDATE", "CMD:DEVCENTER::UPDATE_EXIT"};
    testing_support::WriteCallingHomePage(server_, spec);
    CSuCallingHomeDlg dialog("devcenter /CH /RESTART");
    ASSERT_TRUE(dialog.RequestPage()) << dialog.GetFailure();
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(RunUntil([&] { return dialog.IsPageShown(); }, 100, 100));
    const auto onTop = [&] { return dialog.GetWidget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint); };
    EXPECT_TRUE(onTop());
    ASSERT_TRUE(platform::ui::testing::ClickHtmlLink(dialog.GetBrowser(), "CMD:DEVCENTER::UPDATE"));
    EXPECT_FALSE(dialog.HasEnded());
    EXPECT_FALSE(onTop());
    EXPECT_TRUE(dialog.IsWindowVisible());
    // The starts the stand-in recorded, each a whole line with "/C1".
    const auto starts = [&] {
        std::ifstream in(record);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t count = 0;
        for (std::size_t at = text.find("[/C1]\n"); at != std::string::npos; at = text.find("[/C1]\n", at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(testing_support::Eventually([&] { return starts() == 1; }));
    ASSERT_TRUE(platform::ui::testing::ClickHtmlLink(dialog.GetBrowser(), "CMD:DEVCENTER::UPDATE_EXIT"));
    EXPECT_TRUE(dialog.HasEnded());
    EXPECT_TRUE(testing_support::Eventually([&] { return starts() == 2; }));
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
