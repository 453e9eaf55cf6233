// The hardware update wizard against the PC/SC service installed in a root and a simulated vinta,
// driven page by page as a user would (offscreen, the update's waits on a test clock, the reader's
// restart moved on with the simulator's clock): the online update wizard's firmware step moves the
// vinta from 3.4.12 to 3.4.13 and records HwVersion, with the close box refused in the middle of
// the run; an image whose signature fails leaves HwVersion unrecorded and the version as it was;
// "/TRF" of the package starts at the reader page and a Cancel there sends nothing to the reader;
// "/FIRMUPDATE" with a window shows the run and closes itself after the success; the status tree's
// firmware entry, the package typed on its page, moves a pinpad of the TPX platform to its new
// firmware through the reader library's FwTPx.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/statustree/status_tree_actions.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "testing/devcenter/firmware_update_fixture.h"
#include "devcenter/updates/hardware/hw_update_errors.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "platform/base/root.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/messages.h"
#include "testing/devcenter/close_box_later.h"
#include "testing/fake_clock.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;
using firmware_testing::FirmwareUpdateTest;
using registry_values::Root;

class HwUpdateWizardOnVintaTest : public FirmwareUpdateTest {
protected:
    HwUpdateWizardOnVintaTest() = default;
    HwUpdateWizardOnVintaTest(const char* model, const char* firmware)
        : FirmwareUpdateTest(model, firmware) {}

    // The online update wizard's entry for the vinta's firmware, the package downloaded as its offer
    // into the data folder.
    CWzUpdComponent Offer(const std::string& package) const {
        const auto data = platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strDataDir);
        std::error_code error;
        fs::create_directories(*data, error);
        fs::copy_file(*platform::MapWindowsPath(package), *data / "fw.vrnx", fs::copy_options::overwrite_existing);
        CWzUpdComponent entry;
        entry.m_strDisplayName = "Kavira vinta firmware";
        entry.m_strHttpName = CReaderPortMgr::GetFirmwareFileKey(reader_, "");
        entry.m_strVersion = "3.4.12";
        entry.m_nKind = CWzUpdComponent::kHardware;
        entry.m_nReaderId = reader_;
        entry.m_bHasOffer = true;
        entry.m_offer.m_strLocalFile = "fw.vrnx";
        entry.m_offer.m_strVersion = "3.4.13";
        entry.m_offer.m_nState = kWzUpdTransferred;
        return entry;
    }
    std::string HwVersion() const {
        return registry_values::GetText(Root::Machine, CReaderPortMgr::GetReaderKey(reader_), "HwVersion",
                                        "none");
    }
    void UseLanguage(const char* id) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "LangID", id));
        ASSERT_TRUE(StartLanguageManager());
    }
    // Moves the test clock on and runs the wizard's messages (the run with them) until the condition
    // holds; false after a minute.
    static bool PumpUntil(testing_support::FakeClock& clock, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            clock.Advance(100);
            platform::ui::WaitForMessages(10);
        }
        return true;
    }
    static void Keep(CDialog& dialog, const std::string& name) {
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(dialog, std::string(folder) + "/hw_wizard_vinta_" + name + ".png");
    }
    static int PageId(CPropertySheet& sheet) { return sheet.GetActivePage()->GetTemplateId(); }
    // The reader restarts with its new image once the simulator's clock has moved on.
    void ExpectRestartedWith(const std::string& version) {
        ExpectRestartingAndAdvance();
        EXPECT_EQ(WaitForReader(version), reader_) << vinta_.ServiceLog();
    }
    bool CancelRefused(const t::UiTestDriver& ui) const {
        for (const auto& box : ui.MessageBoxes())
            if (box.text == LanguageTextOrKey("DLG_PP_WZHW2_ERR_CANCEL")) return true;
        return false;
    }
};

TEST_F(HwUpdateWizardOnVintaTest, TheOnlineFirmwareStepMovesTheVintaToTheNewVersionAndRecordsIt) {
    CWzUpdComponent entry = Offer(Package({}));
    t::UiTestDriver ui;
    int closedOn = 0;
    DWORD buttons = 0;
    {
        testing_support::FakeClock clock;
        ui.OnNextDialog([&](CDialog& dialog) {
            auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
            EXPECT_EQ(PageId(wizard), IDD_PP_WZHW1);
            buttons = wizard.GetWizardButtons();
            Keep(wizard, "en_confirm");
            // The close box in the middle of the run, once the update waits for the reader's restart.
            testing_support::CloseBoxLater closer(wizard, 5000, [&] { Keep(wizard, "en_run"); });
            ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
            ASSERT_TRUE(PumpUntil(clock, [&] { return PageId(wizard) == IDD_PP_WZHW3; }));
            closedOn = closer.pageWhenClosed;
            Keep(wizard, "en_result");
            EXPECT_EQ(wizard.GetActivePage()->GetDlgItemText(IDC_WZHW_RESULT_1),
                      "The update was successful.");
            ASSERT_TRUE(t::Click(wizard, ID_WIZFINISH));
        });
        EXPECT_TRUE(RunHardwareUpdateWizard(entry, nullptr));
    }
    EXPECT_EQ(buttons, static_cast<DWORD>(PSWIZB_NEXT));
    EXPECT_EQ(closedOn, IDD_PP_WZHW2);
    EXPECT_TRUE(CancelRefused(ui));
    EXPECT_EQ(entry.m_offer.m_nState, kWzUpdInstalled);
    EXPECT_EQ(HwVersion(), "3.4.13");
    EXPECT_NE(UpdateLog().find("Firmware Aktualisierung - Stop (1)"), std::string::npos) << UpdateLog();
    ExpectSuspendedAndResumed();
    ExpectRestartedWith("3.4.13");
}

TEST_F(HwUpdateWizardOnVintaTest, AnImageWhoseSignatureFailsLeavesTheVersionAndRecordsNothing) {
    UseLanguage("DE");
    testing_firmware::HardwarePackageSpec spec;
    spec.records[0].valid = false;
    CWzUpdComponent entry = Offer(Package(spec));
    t::UiTestDriver ui;
    bool logLink = false;
    {
        testing_support::FakeClock clock;
        ui.OnNextDialog([&](CDialog& dialog) {
            auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
            Keep(wizard, "de_confirm");
            ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
            ASSERT_TRUE(PumpUntil(clock, [&] { return PageId(wizard) == IDD_PP_WZHW3; }));
            Keep(wizard, "de_result_failed");
            logLink = wizard.GetActivePage()->GetDlgItem(IDC_WZHW_SHOW_LOG)->IsWindowVisible() != FALSE;
            ASSERT_TRUE(t::Click(wizard, ID_WIZFINISH));
        });
        EXPECT_TRUE(RunHardwareUpdateWizard(entry, nullptr));
    }
    EXPECT_TRUE(logLink);
    EXPECT_EQ(entry.m_offer.m_nState, kWzUpdInstallError);
    EXPECT_EQ(HwVersion(), "none");
    ASSERT_EQ(ui.MessageBoxes().size(), 1u);  // the update's own report
    EXPECT_NE(ui.MessageBoxes()[0].text.find(std::to_string(kErrHwNotAuthenticated)), std::string::npos)
        << ui.MessageBoxes()[0].text;
    ExpectSuspendedAndResumed();
    ExpectUsableWithOldVersion();
}

TEST_F(HwUpdateWizardOnVintaTest, TrfOfTheHardwarePackageStartsAtTheReaderPageAndCancelSendsNothing) {
    UseLanguage("DE");
    const std::string package = Package({});
    t::UiTestDriver ui;
    std::vector<std::string> readers;
    int confirmPage = 0;
    ui.OnNextDialog([&](CDialog& dialog) {
        auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
        ASSERT_EQ(PageId(wizard), IDD_PP_WZHW0_A);
        auto& list = *dynamic_cast<CComboBox*>(wizard.GetActivePage()->GetDlgItem(IDC_WZHW_READERS));
        for (int i = 0; i < list.GetCount(); ++i) readers.push_back(list.GetLBText(i));
        ASSERT_EQ(readers.size(), 2u);
        ASSERT_TRUE(t::ChooseComboItem(*wizard.GetActivePage(), IDC_WZHW_READERS, 1));
        Keep(wizard, "de_reader");
        ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
        confirmPage = PageId(wizard);
        Keep(wizard, "de_confirm_from_trf");
        EXPECT_TRUE(t::Click(wizard, IDCANCEL));
    });
    CKaviraStatusMonitorApp app;
    EXPECT_EQ(app.RunWithCommandLine("/TRF \"" + package + "\""), 0);
    EXPECT_EQ(confirmPage, IDD_PP_WZHW1);
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[1], CPcScReaderMgr::GetReaderName(reader_));
    EXPECT_EQ(InfoLog().find("CT_INFO (CT_SUSPEND / "), std::string::npos);
    EXPECT_EQ(HwVersion(), "none");
    ExpectUsableWithOldVersion();
}

TEST_F(HwUpdateWizardOnVintaTest, FirmupdateWithAWindowShowsTheRunAndClosesItselfAfterTheSuccess) {
    const std::string package = Package({});
    // The device manager keeps the readers' version bytes in the registry; the run checks them.
    ASSERT_TRUE(CPcScReaderMgr::RefreshReaderRegistry());
    t::UiTestDriver ui;
    int firstPage = 0;
    {
        testing_support::FakeClock clock;
        ui.OnNextDialog([&](CDialog& dialog) {
            auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
            firstPage = PageId(wizard);
            // Nobody presses Finish: the wizard ends by itself once the result has shown for a second.
            EXPECT_TRUE(PumpUntil(clock, [&] { return !wizard.IsRunning(); }));
        });
        CKaviraStatusMonitorApp app;
        EXPECT_EQ(app.RunWithCommandLine("/FIRMUPDATE \"" + package + "\" /PORT 52"), 0) << UpdateLog();
    }
    EXPECT_EQ(firstPage, IDD_PP_WZHW2);
    ExpectSuspendedAndResumed();
    ExpectRestartedWith("3.4.13");
}

// A pinpad of the TPX platform, from the status tree's firmware entry: the package is typed on the
// package page, the firmware file goes through FwTPx to the reader's firmware store.
class HwUpdateWizardOnTpxTest : public HwUpdateWizardOnVintaTest {
protected:
    HwUpdateWizardOnTpxTest() : HwUpdateWizardOnVintaTest("tpx", "4.1.2") {}
};

TEST_F(HwUpdateWizardOnTpxTest, TheStatusTreesEntryMovesThePinPadToTheNewFirmware) {
    testing_firmware::HardwarePackageSpec spec;
    spec.fromVersion = "4.1.2";
    spec.toVersion = "4.1.3";
    spec.imageSize = 20000;
    spec.tpxFile = true;
    const std::string package = Package(spec, "tpx.vrnx");
    const std::string name = CPcScReaderMgr::GetReaderName(reader_);
    t::UiTestDriver ui;
    std::string reader, result;
    {
        testing_support::FakeClock clock;
        ui.OnNextDialog([&](CDialog& dialog) {
            auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
            ASSERT_EQ(PageId(wizard), IDD_PP_WZHW0);
            wizard.GetActivePage()->SetDlgItemText(IDC_WZHW_PACKAGE, package);
            Keep(wizard, "tpx_package");
            ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
            reader = wizard.GetActivePage()->GetDlgItemText(IDC_WZHW_READER_NAME);
            ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
            ASSERT_TRUE(PumpUntil(clock, [&] { return PageId(wizard) == IDD_PP_WZHW3; }));
            result = wizard.GetActivePage()->GetDlgItemText(IDC_WZHW_RESULT_1);
            Keep(wizard, "tpx_result");
            ASSERT_TRUE(t::Click(wizard, ID_WIZFINISH));
        });
        status_tree_actions::RunFirmwareUpdateWizard(reader_);
    }
    EXPECT_EQ(reader, name);
    EXPECT_EQ(result, "The update was successful.") << UpdateLog();
    EXPECT_NE(UpdateLog().find("# Load File CCID"), std::string::npos) << UpdateLog();
    ExpectSuspendedAndResumed();
    ExpectRestartedWith("4.1.3");
}

}  // namespace
