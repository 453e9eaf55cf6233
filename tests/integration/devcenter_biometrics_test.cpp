// The Biometrics page and its enrolment wizard against the installed PC/SC service and a simulated
// vinta with a fingerprint sensor: the setting is written and read back; the wizard shows the reader
// busy while another CT-API program holds it, takes it as soon as that program ends, holds it
// until Finish (or Cancel) and then releases it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/pages/prop_page_biometrics.h"
#include "devcenter/pages/prop_sheet_wz_bio.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/messages.h"
#include "testing/child_process.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;

constexpr WORD kPort = 52;  // the first USB reader

using platform::ui::testing::PumpUntil;

// The process the service reports as holding the reader's CT-API; 0 for none.
long CtApiHolder() {
    CPcScReaderMgr readers;
    readers.Setup(TRUE, FALSE, 2);
    const CPcScReaderObj* reader = readers.FindReader(eReaderTypeUsbFirst);
    return reader != nullptr ? reader->m_nCtapiPid : -1;
}

class BiometricsTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The driver chooses the off-screen desktop before the pages' set-up makes the application.
        PrepareEnglishPagesRoot(root(), true);
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        ASSERT_TRUE(vinta_.Sim().Plug("vinta-bio")) << vinta_.Sim().Error();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        // The reader's identification in the reader configuration, as the device manager stores it.
        ASSERT_TRUE(PumpUntil([] { return CPcScReaderMgr::RefreshReaderRegistry() &&
                                          CReaderPortMgr::HasBiometricSensor(eReaderTypeUsbFirst); },
                              std::chrono::seconds(60)));
    }

    t::UiTestDriver ui_;
    testing_support::ServedVinta vinta_{root()};
};

TEST_F(BiometricsTest, WizardShowsBusyWhileAnotherProgramHoldsTheReaderThenTakesItUntilFinish) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "bio_other_program_ready");
    ASSERT_NE(ready, nullptr);
    testing_support::ChildProcess other("kvctapi_client", {"bind", std::to_string(kPort), "bio_other_program_ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);

    t::UiTestDriver& ui = ui_;
    CPropertySheet sheet("Biometrics");
    CPropPageBiometrics page;
    sheet.AddPage(&page);
    const std::string busy = GetLanguageManager().GetText("DLG_PPWZ_BIO_10_STATUS_BUSY");
    const std::string ok = GetLanguageManager().GetText("DLG_PPWZ_BIO_10_STATUS_OK");
    const char* shots = std::getenv("KAVIRA_SCREENSHOT_DIR");
    long holderWhileOpen = 0;
    long holderAfterFinish = -1;
    ui.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        // The setting: on by default, written by the check box and shown as read back.
        EXPECT_EQ(p.IsDlgButtonChecked(IDC_BIO_PAGE_USE), BST_CHECKED);
        EXPECT_TRUE(t::Click(p, IDC_BIO_PAGE_USE));
        EXPECT_EQ(CReaderPortMgr::GetUseBiometricPv(), FALSE);
        EXPECT_EQ(p.IsDlgButtonChecked(IDC_BIO_PAGE_USE), BST_UNCHECKED);
        if (shots) t::SaveScreenshot(d, std::string(shots) + "/biometrics_page.png");
        ui.OnNextDialog([&](CDialog& w) {
            auto& wizard = dynamic_cast<CPropSheetWzBio&>(w);
            CDialog& first = wizard.m_page10;
            auto* readers = dynamic_cast<CComboBox*>(first.GetDlgItem(IDC_BIO_READERS));
            ASSERT_NE(readers, nullptr);
            EXPECT_EQ(readers->GetCount(), 1);
            EXPECT_EQ(readers->GetLBText(0), "Kavira vinta biometric USB 01");
            // Another program holds the reader: busy, and the attempt repeats.
            ASSERT_TRUE(PumpUntil([&] { return first.GetDlgItemText(IDC_BIO_STATUS) == busy; },
                                  std::chrono::seconds(30)))
                << first.GetDlgItemText(IDC_BIO_STATUS);
            EXPECT_EQ(wizard.GetWizardButtons(), 0u);
            if (shots) t::SaveScreenshot(w, std::string(shots) + "/biometrics_wizard_busy.png");
            other.Kill();
            ASSERT_TRUE(PumpUntil([&] { return first.GetDlgItemText(IDC_BIO_STATUS) == ok; },
                                  std::chrono::seconds(30)))
                << first.GetDlgItemText(IDC_BIO_STATUS);
            EXPECT_EQ(wizard.GetWizardButtons(), static_cast<DWORD>(PSWIZB_NEXT));
            EXPECT_EQ(wizard.m_page10.GetChosenPort(), kPort);
            holderWhileOpen = CtApiHolder();
            if (shots) t::SaveScreenshot(w, std::string(shots) + "/biometrics_wizard_ready.png");
            // Choosing the same reader again changes nothing.
            EXPECT_TRUE(t::ChooseComboItem(first, IDC_BIO_READERS, 0));
            EXPECT_EQ(wizard.GetWizardButtons(), static_cast<DWORD>(PSWIZB_NEXT));
            ASSERT_TRUE(t::Click(w, ID_WIZNEXT));
            EXPECT_EQ(wizard.GetWizardButtons(), static_cast<DWORD>(PSWIZB_FINISH));
            EXPECT_TRUE(wizard.IsReaderHeld());
            if (shots) t::SaveScreenshot(w, std::string(shots) + "/biometrics_wizard_finish.png");
            EXPECT_TRUE(t::Click(w, ID_WIZFINISH));
        });
        EXPECT_TRUE(t::Click(p, IDC_BIO_PAGE_WIZARD));
        holderAfterFinish = CtApiHolder();
        // Again, and Cancel while the wizard holds the reader: released as by Finish.
        ui.OnNextDialog([&](CDialog& w) {
            auto& wizard = dynamic_cast<CPropSheetWzBio&>(w);
            ASSERT_TRUE(PumpUntil([&] { return wizard.IsReaderHeld() != FALSE; }, std::chrono::seconds(30)));
            EXPECT_EQ(CtApiHolder(), static_cast<long>(::getpid()));
            EXPECT_TRUE(t::Click(w, IDCANCEL));
        });
        EXPECT_TRUE(t::Click(p, IDC_BIO_PAGE_WIZARD));
    });
    sheet.DoModal();
    EXPECT_EQ(holderWhileOpen, static_cast<long>(::getpid()));
    // Finish released the reader, and so did Cancel.
    EXPECT_EQ(holderAfterFinish, 0);
    EXPECT_EQ(CtApiHolder(), 0);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui.MessageBoxes().empty());
}

}  // namespace
