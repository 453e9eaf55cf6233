/*
 * Runs the About page in a real property sheet against a temporary machine root. The fixture swaps
 * the shell launcher for one that records the last argument of each start, so the tests see which
 * address or folder would be opened without starting a program. Each page test queues its checks
 * with OnNextDialog before DoModal, because DoModal returns only when the sheet has closed. What
 * the clicks left behind is then checked after it.
 */
#include "devcenter/pages/prop_page_about.h"

#include <gtest/gtest.h>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "testing/devcenter/pages_test_root.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/label.h"
#include "platform/ui/ui_application.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;

// Covers both sides of the service pack test: 0 leaves the suffix out, 2 appends it once.
TEST(AboutVersionTest, ServicePackIsWrittenOnceAndOnlyWhenThere) {
    CSuVersion version;
    version[0] = 1;
    version[1] = 2;
    version[2] = 3;
    EXPECT_EQ(AboutVersionText(version, 0), "V. 1.2.3");
    EXPECT_EQ(AboutVersionText(version, 2), "V. 1.2.3 SP 2");
}

class AboutPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // No installation folder is prepared here; the logo test makes its own.
        PrepareEnglishPagesRoot(root(), false);
        // Returning true reports a successful start, so the page has no reason to show an error.
        previous_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv.back());
            return true;
        });
    }
    // The launcher is shared by the whole process and the recording one holds this fixture's
    // address, so it must be put back before the fixture goes.
    void TearDown() override { platform::SetShellLauncher(previous_); }

    platform::ShellLauncher previous_;
    std::vector<std::string> opened_;
    t::UiTestDriver ui_;
};

TEST_F(AboutPageTest, ShowsNameAndVersionAndItsLinksOpenSiteAndDataFolder) {
    // An address other than the default proves that the page reads the setting.
    registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, kMakerSiteValue,
                               "https://maker.example/about");
    CPropertySheet sheet("About");
    CPropPageAbout page;
    int registrations = 0;
    page.onProgramNameClick = [&] { ++registrations; };
    sheet.AddPage(&page);
    ui_.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        EXPECT_EQ(p.GetDlgItemText(IDC_ABOUT_NAME), "Kavira Device Manager");
        const auto& data = CEditionDataMgr::GetEditionData();
        EXPECT_EQ(p.GetDlgItemText(IDC_ABOUT_VERSION), AboutVersionText(data.m_suVersion, data.m_nServicePack));
        // The line above compares with the same function the page uses; this one checks the fixed
        // beginning on its own. A result of 0 from rfind with start 0 means the text begins with
        // "V. ".
        EXPECT_EQ(p.GetDlgItemText(IDC_ABOUT_VERSION).rfind("V. ", 0), 0u);
        const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR");
        // A picture is saved only when the environment names a folder for it.
        if (folder != nullptr) t::SaveScreenshot(d, std::string(folder) + "/about_page.png");
        EXPECT_TRUE(t::Click(p, IDC_ABOUT_NAME));
        EXPECT_TRUE(t::Click(p, IDC_ABOUT_RIGHTS));
        EXPECT_TRUE(t::Click(p, IDC_ABOUT_DATA_DIR));
        EXPECT_EQ(dynamic_cast<CLabel*>(p.GetDlgItem(IDC_ABOUT_DATA_DIR))->GetToolTip(),
                  "Opens the folder where Kavira keeps its data");
    });
    sheet.DoModal();
    EXPECT_EQ(registrations, 1);
    // Three links were clicked but only two starts recorded: the name click goes to the callback
    // and not to the launcher.
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[0], "https://maker.example/about");
    // The maker's data folder as the machine's path inside the root.
    EXPECT_EQ(opened_[1].rfind(root().string(), 0), 0u) << opened_[1];
    EXPECT_NE(opened_[1].find("VARNOX"), std::string::npos) << opened_[1];
}

// Without a program that opens them, the links say so with the address and the folder.
TEST_F(AboutPageTest, LinksThatNothingOpensSaySoWithTheAddressOrFolder) {
    // Replaces the fixture's launcher for this test; previous_ still holds the one from before
    // SetUp, so TearDown restores the right one.
    platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
        opened_.push_back(argv.back());
        return false;
    });
    CPropertySheet sheet("About");
    CPropPageAbout page;
    sheet.AddPage(&page);
    ui_.OnNextDialog([&](CDialog&) {
        EXPECT_TRUE(t::Click(page, IDC_ABOUT_RIGHTS));
        EXPECT_TRUE(t::Click(page, IDC_ABOUT_DATA_DIR));
    });
    sheet.DoModal();
    ASSERT_EQ(opened_.size(), 2u);
    ASSERT_EQ(ui_.MessageBoxes().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The message must name exactly what was handed to the launcher, in the order of the
        // clicks.
        EXPECT_EQ(ui_.MessageBoxes()[i].text, opened_[i] + " could not be opened: no program on this desktop opens it.");
        // The mask leaves only the icon bits, so the choice of buttons does not matter.
        EXPECT_EQ(ui_.MessageBoxes()[i].type & MB_ICONMASK, MB_ICONERROR);
    }
}

TEST_F(AboutPageTest, TheInstalledLogoIsDrawnOnThePagesOwnFace) {
    // The logo as the installation puts it into its folder.
    registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "InstallDir", "C:\\Kavira");
    // The folder has to exist before copy_file, which does not create it.
    fs::create_directories(root() / "c" / "Kavira");
    fs::copy_file(fs::path(KAVIRA_PAGE_LOGOS) / "dm_logo.bmp", root() / "c" / "Kavira" / "dm_logo.bmp");
    CPropertySheet sheet("About");
    CPropPageAbout page;
    sheet.AddPage(&page);
    ui_.OnNextDialog([&](CDialog&) {
        CDialog& p = page;
        const QImage face = t::GrabWindow(p);
        const QImage logo = t::GrabWindow(*p.GetDlgItem(IDC_ABOUT_LOGO));
        ASSERT_FALSE(logo.isNull());
        // Its red background takes the page's face colour; the picture itself is drawn.
        EXPECT_EQ(logo.pixel(0, 0), face.pixel(1, 1));
        // A middle pixel unlike the face colour shows that a picture was drawn and not just an
        // empty control.
        EXPECT_NE(logo.pixel(logo.width() / 2, logo.height() / 2), face.pixel(1, 1));
        t::Click(sheet, IDCANCEL);
    });
    sheet.DoModal();
}

}  // namespace
