// The Components page against the installed PC/SC service and the reader simulator: the software
// components the set-up program registered, then the firmware of the connected readers as the
// service reports them (a vinta, a vinta with a fingerprint sensor and a secoder of the module-store platform, whose
// module store has not been fetched).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/registry_values.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/pages/prop_page_components.h"
#include "devcenter/updates/modstore/mod_store_version_reader.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"
#include "testing/devcenter/installed_components.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;

using platform::ui::testing::PumpUntil;

// The list as text: one line per row, "component | version".
std::string ListText(CDialog& page) {
    auto* list = dynamic_cast<CReportCtrl*>(page.GetDlgItem(IDC_COMP_LIST));
    std::string text;
    for (int row = 0; list && row < list->GetItemCount(); ++row)
        text += list->GetItemText(row, 1) + " | " + list->GetItemText(row, 2) + "\n";
    return text;
}

class ComponentsPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The driver chooses the off-screen desktop before the pages' set-up makes the application.
        PrepareEnglishPagesRoot(root(), true);
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        for (const char* model : {"vinta", "vinta-bio", "secoder"})
            ASSERT_TRUE(vinta_.Sim().Plug(model)) << model << ": " << vinta_.Sim().Error();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        ASSERT_TRUE(testing_support::WriteSuiteComponents());
        InstallModStoreVersionReader();
        // The service reports every reader once it has read its identification.
        std::string answer;
        ASSERT_TRUE(PumpUntil([&] {
            CPcScReaderMgr readers;
            readers.Setup(TRUE, FALSE, 2);
            answer = readers.GetListAnswer();
            return readers.GetCount() == 3;
        }, std::chrono::seconds(20))) << answer << vinta_.ServiceLog(3000) << vinta_.Service().Log("PC-SC", 3000);
    }

    t::UiTestDriver ui_;
    testing_support::ServedVinta vinta_{root()};
};

TEST_F(ComponentsPageTest, ListsRegisteredComponentsAndTheServicesReaders) {
    t::UiTestDriver& ui = ui_;
    CPropertySheet sheet("Components");
    CPropPageComponents page;
    sheet.AddPage(&page);
    std::string shown;
    bool moduleStoreLink = false;
    bool wizardShown = false;
    ui.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        ASSERT_TRUE(PumpUntil([&] { return !ListText(p).empty() && !page.IsFilling(); }, std::chrono::seconds(30)));
        shown = ListText(p);
        moduleStoreLink = p.GetDlgItem(IDC_COMP_MOD_STORE)->IsWindowVisible();
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/components_page.png");
        // The update check runs the online update wizard (cancelled here), then fills the list again;
        // the module manager's reader choice finds the secoder alone and opens its module manager.
        ui.OnNextDialog([&](CDialog& wizard) {
            wizardShown = dynamic_cast<CPropSheetWzUpd*>(&wizard) != nullptr;
            wizard.EndDialog(IDCANCEL);
        });
        EXPECT_TRUE(t::Click(p, IDC_COMP_CHECK));
        EXPECT_TRUE(t::Click(p, IDC_COMP_MOD_STORE));
    });
    sheet.DoModal();
    EXPECT_EQ(shown,
              "Kavira Base Components | 7.4.3 SP 1\n"
              "Kavira Control Center | 7.4.2\n"
              "Quillet <signature> & API | 2.1.0\n"
              "Kavira vinta USB 01 Update | 3.4.12\n"
              "Kavira vinta biometric USB 02 Update | 3.4.12\n"
              "Kavira secoder USB 03 Update | 6.1.2\n");
    EXPECT_TRUE(moduleStoreLink);
    EXPECT_TRUE(wizardShown);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    std::vector<std::string> boxes;
    for (const auto& box : ui.MessageBoxes()) boxes.push_back(box.text);
    // The secoder's module store has not been fetched: shown once per filling, the first and the one
    // after the update wizard, then by the reader choice (a reader without its store is offered all
    // the same) and by the module manager, which closes.
    const std::string noStore = "Error 10303: C:\\ProgramData\\VARNOX\\Kavira Base Components\\ctf_scd.vrnx (0)";
    const std::string storeOpen =
        "The module store C:\\ProgramData\\VARNOX\\Kavira Base Components\\ctf_scd.vrnx cannot be opened (error 10303).";
    EXPECT_EQ(boxes, (std::vector<std::string>{noStore, noStore, storeOpen, storeOpen}));
}

}  // namespace
