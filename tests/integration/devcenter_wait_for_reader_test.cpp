// The wait for a reader of "/V1" against the installed PC/SC service and the reader simulator: the
// dialog waits while no reader is there and ends when one is plugged; the main window then opens in
// the update-check mode on its Components page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cardsvc/threads/pcsc_service_started_event.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/shell/wait_for_ct_dlg.h"
#include "platform/ui/messages.h"
#include "testing/eventually.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::PumpUntil;
using platform::ui::testing::UiTestDriver;

// The PC/SC service installed and running in the test's root, without a reader yet.
class ServedRootTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        // The program under test starts its own language manager.
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_, false), "");
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    }
    static constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

    testing_support::ServedVinta vinta_{root()};
};

using WaitForReaderTest = ServedRootTest;

TEST_F(WaitForReaderTest, WaitsUntilAReaderIsPluggedThenOpensOnComponents) {
    testing_support::ServedVinta& vinta = vinta_;
    UiTestDriver ui;
    int activePage = -1;
    ui.OnNextDialog([&](CDialog& d) {
        ASSERT_EQ(d.GetTemplateId(), IDD_WAIT_FOR_CT);
        const std::string noReader = GetLanguageManager().GetText("DLG_WAIT_FOR_CT_STAT_NO_READER");
        ASSERT_TRUE(PumpUntil([&] { return d.GetDlgItemText(IDC_WAIT_STATUS) == noReader; }, std::chrono::seconds(30)))
            << d.GetDlgItemText(IDC_WAIT_STATUS);
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            platform::ui::testing::SaveScreenshot(d, std::string(folder) + "/wait_for_reader.png");
        EXPECT_TRUE(d.IsRunning());
        ASSERT_TRUE(vinta.Sim().Plug("vinta")) << vinta.Sim().Error();
        EXPECT_TRUE(PumpUntil([&] { return !d.IsRunning(); }, std::chrono::seconds(60)));
        EXPECT_EQ(d.GetResult(), IDOK);
    });
    ui.OnNextDialog([&](CDialog& d) {
        activePage = dynamic_cast<CKaviraStatusMonitorDlg&>(d).GetSheet().GetActiveIndex();
        platform::ui::testing::Click(d, IDOK);
    });
    CKaviraStatusMonitorApp app;
    EXPECT_EQ(app.RunWithCommandLine("/V1"), 0);
    EXPECT_EQ(ApplicationMode, kModeUpdateCheckAfterReader);
    EXPECT_EQ(activePage, 2);  // Test, Status, Components
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui.MessageBoxes().empty());
}

}  // namespace

namespace {

using ServiceNoticesTest = ServedRootTest;

// The service reports the system's own smart-card plug and play as on: the notice offers to switch
// it off, and its check box silences it for the next starts.
TEST_F(ServiceNoticesTest, SmartCardPlugAndPlayNoticeComesFromTheServicesAnswer) {
    registry_values::WriteDword(registry_values::Root::User, kProductKey, "DlgInfoDisplayContrast", 0);
    UiTestDriver ui;
    std::vector<std::string> titles;
    ui.OnNextDialog([&](CDialog& d) {
        titles.push_back(d.GetWindowText());
        EXPECT_TRUE(d.GetDlgItem(IDCANCEL)->IsWindowVisible());
        EXPECT_TRUE(platform::ui::testing::Click(d, IDC_DONT_SHOW_AGAIN));
        platform::ui::testing::Click(d, IDCANCEL);
    });
    ui.OnNextDialog([](CDialog& d) { platform::ui::testing::Click(d, IDOK); });
    ui.OnNextDialog([](CDialog& d) { platform::ui::testing::Click(d, IDOK); });
    for (int run = 0; run < 2; ++run) EXPECT_EQ(CKaviraStatusMonitorApp().RunWithCommandLine(""), 0);
    EXPECT_EQ(titles, std::vector<std::string>{"Smart-card plug and play"});
    EXPECT_EQ(ui.DialogsShown(), (std::vector<int>{IDD_INFO_DLG, IDD_KAVIRA_STATUS_MONITOR, IDD_KAVIRA_STATUS_MONITOR}));
    EXPECT_TRUE(ui.MessageBoxes().empty());
}

// A remote session on a machine whose service answers: the notice of the session, then that of the
// service running on the server (its started event is set). The service reports the machine's own
// suite version as the client's, so the notice of differing versions does not come.
TEST_F(ServiceNoticesTest, RemoteSessionNoticesComeFromTheServiceAndItsEvent) {
    registry_values::WriteDword(registry_values::Root::Machine, kProductKey, "ForceWts", 1);
    registry_values::WriteDword(registry_values::Root::User, kProductKey, "DlgInfoScPnp", 0);
    registry_values::WriteDword(registry_values::Root::User, kProductKey, "DlgInfoDisplayContrast", 0);
    UiTestDriver ui;
    std::vector<std::string> titles, messages;
    for (int notice = 0; notice < 2; ++notice) {
        ui.OnNextDialog([&](CDialog& d) {
            titles.push_back(d.GetWindowText());
            messages.push_back(d.GetDlgItemText(IDC_INFO_MESSAGE));
            platform::ui::testing::Click(d, IDOK);
        });
    }
    ui.OnNextDialog([](CDialog& d) { platform::ui::testing::Click(d, IDOK); });
    // The program looks at the started event once: on a busy machine the service may not have set it yet.
    ASSERT_TRUE(testing_support::Eventually([] { return CNamedEventPcScServiceStarted().Wait(1) == 1; },
                                            std::chrono::seconds(30)));
    EXPECT_EQ(CKaviraStatusMonitorApp().RunWithCommandLine(""), 0);
    ASSERT_EQ(titles, (std::vector<std::string>{"Terminal server", "Terminal server"}));
    EXPECT_NE(messages[0].find("remote session"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("runs on the terminal server"), std::string::npos) << messages[1];
    EXPECT_EQ(ui.DialogsShown().size(), 3u);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
}

}  // namespace
