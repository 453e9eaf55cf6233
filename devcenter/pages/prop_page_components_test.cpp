// The Components page without a PC/SC service: the registered components alone; on a developer's
// machine the update check opens the edition's version-check address, also by itself when the
// program was started for the update check.
#include "devcenter/pages/prop_page_components.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/label.h"
#include "platform/ui/report_ctrl.h"
#include "testing/devcenter/installed_components.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;

class ComponentsPageUnitTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        PrepareEnglishPagesRoot(root(), true);
        ASSERT_TRUE(testing_support::WriteSuiteComponents());
        registry_values::WriteDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "IsDeveloper", 1);
        previous_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv.back());
            return true;
        });
    }
    void TearDown() override { platform::SetShellLauncher(previous_); }

    // Runs the page in a sheet for the mode; `script` once the list is filled.
    void Run(int mode, const std::function<void(CPropPageComponents&)>& script) {
        CPropertySheet sheet("Components");
        CPropPageComponents page;
        page.SetApplicationMode(&mode);
        sheet.AddPage(&page);
        ui_.OnNextDialog([&](CDialog&) {
            auto* list = dynamic_cast<CReportCtrl*>(static_cast<CDialog&>(page).GetDlgItem(IDC_COMP_LIST));
            ASSERT_TRUE(t::PumpUntil([&] { return list->GetItemCount() > 0 && !page.IsFilling(); },
                                     std::chrono::seconds(30)));
            script(page);
        });
        sheet.DoModal();
    }

    t::UiTestDriver ui_;
    platform::ShellLauncher previous_;
    std::vector<std::string> opened_;
};

TEST_F(ComponentsPageUnitTest, DevelopersUpdateCheckOpensTheVersionCheckAddress) {
    Run(0, [&](CPropPageComponents& page) {
        CDialog& p = page;
        auto* list = dynamic_cast<CReportCtrl*>(p.GetDlgItem(IDC_COMP_LIST));
        EXPECT_EQ(list->GetItemCount(), 3);
        EXPECT_EQ(list->GetItemText(2, 1), "Quillet <signature> & API");
        EXPECT_EQ(list->GetColumnHeading(1), "Component");
        EXPECT_FALSE(p.GetDlgItem(IDC_COMP_MOD_STORE)->IsWindowVisible());  // no module-store reader
        EXPECT_TRUE(opened_.empty());
        EXPECT_EQ(dynamic_cast<CLabel*>(p.GetDlgItem(IDC_COMP_CHECK))->GetToolTip(),
                  "Compares the installed components with the newest versions");
        EXPECT_TRUE(t::Click(p, IDC_COMP_CHECK));
    });
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].rfind(CEditionDataMgr::GetEditionData().m_strEditionVersionUrl + "?OSTYPE=", 0), 0u);
    EXPECT_NE(opened_[0].find("&BASE=7.4.3%20SP%201&"), std::string::npos) << opened_[0];

    // Started for the update check: the check comes by itself once the list is filled.
    opened_.clear();
    Run(30, [&](CPropPageComponents&) {
        EXPECT_TRUE(t::PumpUntil([&] { return !opened_.empty(); }, std::chrono::seconds(30)));
    });
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// Started for the update check (/V0), the check comes once: the wizard (or, on a developer's machine,
// the version-check page) sets the program's mode back to 0, so a return to the page after another
// tab does not start it again.
TEST_F(ComponentsPageUnitTest, TheStartsUpdateCheckComesOncePerStart) {
    for (const bool developer : {false, true}) {
        registry_values::WriteDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "IsDeveloper",
                                    developer ? 1 : 0);
        opened_.clear();
        int mode = kModeUpdateCheck;
        int wizards = 0;
        CPropertySheet sheet("Components");
        CPropPageComponents page;
        CPropertyPage other({999, "Other", 100, 100, {}});
        page.SetApplicationMode(&mode);
        sheet.AddPage(&page);
        sheet.AddPage(&other);
        const auto checks = [&] { return wizards + static_cast<int>(opened_.size()); };
        const auto settle = [] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
            t::PumpUntil([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(5));
        };
        ui_.OnNextDialog([&](CDialog& d) {
            EXPECT_TRUE(t::PumpUntil([&] { return checks() > 0; }, std::chrono::seconds(30)));
            // Back on the page twice: its list is filled anew, its check does not come again.
            for (int visit = 0; visit < 2; ++visit) {
                settle();
                sheet.SetActivePage(1);
                sheet.SetActivePage(0);
                EXPECT_TRUE(t::PumpUntil([&] { return !page.IsFilling(); }, std::chrono::seconds(30)));
            }
            settle();
            t::Click(d, IDCANCEL);
        });
        if (!developer)
            ui_.OnNextDialog([&](CDialog& wizard) {
                EXPECT_NE(dynamic_cast<CPropSheetWzUpd*>(&wizard), nullptr);
                ++wizards;
                wizard.EndDialog(IDCANCEL);
            });
        sheet.DoModal();
        EXPECT_EQ(checks(), 1) << (developer ? "developer" : "wizard");
        EXPECT_EQ(mode, kModeNormal) << (developer ? "developer" : "wizard");
    }
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

}  // namespace
