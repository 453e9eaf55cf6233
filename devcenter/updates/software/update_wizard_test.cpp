// The online update wizard against nginx serving the maker's list and signed packages, driven page
// by page as a user would (offscreen, on the test clock).
#include "devcenter/updates/software/prop_sheet_wz_upd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/online/internet_error_dlg.h"
#include "testing/devcenter/online_test_fixture.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "platform/base/root.h"
#include "platform/crypt/code_signature.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"
#include "testing/fake_clock.h"
#include "testing/language_files.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/web_contract.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;
using registry_values::Root;

// Writes the version it is given into "version.txt" beside itself.
const char kSetVersion[] = "#!/bin/sh\nprintf %s \"$1\" > \"$(dirname \"$0\")/version.txt\"\n";

// The limits belong to the smaller unit: 1024 is still shown in bytes and 1048576 still in KB. The
// largest DWORD is a little under 4096 MB and is rounded up to "4096,00 MB".
TEST(FormatSizeTest, BytesKilobytesAndMegabytesWithAComma) {
    const std::pair<DWORD, const char*> cases[] = {
        {0, "0 Byte"},        {1024, "1024 Byte"},           {1025, "1,00 KB"},
        {1048576, "1024,00 KB"}, {1048577, "1,00 MB"}, {0xFFFFFFFFu, "4096,00 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

// Sets up a machine with card service 1.2.3 installed and a local server for the list and the
// packages. A test puts its list and packages on the server, registers a handler for each dialog
// it expects and calls DoModal; the handlers then act as the user while DoModal is still running.
// What was really installed is read from "version.txt", which the packaged script writes, and not
// from what the wizard reports.
class UpdateWizardTest : public online_testing::OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        // The language files and the LangID value must be in place before StartLanguageManager
        // below.
        ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root())));
        const char* product = CEditionDataMgr::kProductKey;
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, product, "LangID", "EN"));
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, product, "InstallDir", "C:\\Kavira"));
        // Sends the wizard to the test server for its list.
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, product, "UrlVersionFile",
                                               Url("/component_updates/versions.dat")));
        ASSERT_TRUE(StartLanguageManager());
        fs::create_directories(root() / "c" / "Kavira" / "cardsvc");
        SetInstalled("1.2.3");
        TrustTestSigners();
    }

    // ComputeFileCrc32 works on files, so the bytes take a detour through one. The text lists the
    // digest bytes in their own order, as CheckFileCrc32 expects them.
    std::string CrcText(const std::string& bytes) {
        std::ofstream(root() / "c" / "crc.bin", std::ios::binary) << bytes;
        const std::string crc = ComputeFileCrc32("C:\\crc.bin");
        char text[16];
        // The masks matter where char is signed: without them the byte F4 would be widened to
        // FFFFFFF4 and spoil the text. The result has 11 characters, which fit the buffer with
        // their end mark.
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X", crc[0] & 0xFF, crc[1] & 0xFF, crc[2] & 0xFF,
                      crc[3] & 0xFF);
        return text;
    }
    // A signed package at the path; returns its bytes.
    std::string Package(const std::string& path, const std::vector<TestTransferEntry>& entries,
                        const std::vector<std::uint8_t>& signer) {
        const std::string bytes = BuildTransferImage(entries);
        EXPECT_TRUE(testing_support::WriteSignedPackage(server_, path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                        signer));
        return bytes;
    }
    // Serves the card service 1.2.4, signed by `signer`; the list's CRC may be made wrong.
    void ServeComponent(const std::vector<std::uint8_t>& signer, bool wrongCrc = false, int schema = 8,
                        const std::string& general = {}) {
        // The package unpacks the script "setver" into the component's folder and runs it with
        // 1.2.4. "version.txt" therefore changes only if the installation ran to that point.
        const std::string bytes = Package("component_updates/cardsvc.vrnx",
                                          {{"setup.tfi",
                                            "EXTRACT setver, <KVINSTDIR>\\cardsvc\n"
                                            "EXECWAIT <KVINSTDIR>\\cardsvc\\setver, 1.2.4\n"},
                                           {"setver", kSetVersion}},
                                          signer);
        // `general` is placed directly before "[cardsvc]", so its lines still belong to GENERAL
        // and must end with a line break. SIZE is correct even when the CRC is made wrong, which
        // leaves the CRC as the single mismatch.
        testing_support::WriteVersionsDat(
            server_, "[GENERAL]\nVERSION=7.0.0\nSCHEMA=" + std::to_string(schema) + "\n" + general +
                         "[cardsvc]\nCOMPNAME=Card service\nDESC=The PC/SC service with the newest reader support.\n"
                         "VERSION=1.2.4\nURL=" +
                         Url("/component_updates/cardsvc.vrnx") + "\nLOCAL_FILE=cardsvc.vrnx\nSIZE=" +
                         std::to_string(bytes.size()) + "\nCRC=" + (wrongCrc ? "00:00:00:00" : CrcText(bytes)) +
                         "\nREBOOT=0\n");
    }

    void SetInstalled(const std::string& version) {
        std::ofstream(root() / "c" / "Kavira" / "cardsvc" / "version.txt") << version;
    }
    std::string Installed() {
        std::ifstream in(root() / "c" / "Kavira" / "cardsvc" / "version.txt");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The wizard asks for its components through this. The version is read anew at each call, so a
    // wizard opened after an installation sees the new one.
    std::vector<CWzUpdComponent> Components(int) {
        CWzUpdComponent component;
        component.m_strDisplayName = "cardsvc";
        component.m_strHttpName = "cardsvc";
        component.m_strVersion = Installed();
        std::vector<CWzUpdComponent> all = {component};
        all.insert(all.end(), extra_.begin(), extra_.end());
        return all;
    }
    // Pictures are saved only when the environment names a folder for them; the tests do not
    // depend on them.
    static void Keep(CDialog& dialog, const std::string& name) {
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/" + name + ".png");
    }

    // Moves the test clock until the condition holds (each page's first look is kept as a picture).
    bool PumpUntil(CPropSheetWzUpd& sheet, const std::function<bool()>& done, const std::string& shotPrefix = {}) {
        // 600 steps of 200 ms allow the wizard 120 seconds on the test clock. Messages are handled
        // after each step, and dialogs opened by them run their own handlers inside this loop.
        for (int step = 0; step < 600; ++step) {
            if (done()) return true;
            clock_.Advance(200);
            platform::ui::PumpWaitingMessages();
            const int page = sheet.GetActiveIndex();
            // insert reports whether the page is new, so a page is pictured once; a test that runs
            // several wizards clears seen_ in between.
            if (!shotPrefix.empty() && seen_.insert(page).second && sheet.IsRunning())
                Keep(sheet, shotPrefix + "_step" + std::to_string(page + 1));
        }
        return done();
    }
    // The page must own a report control under this id, as the result of the cast is used
    // directly.
    static CReportCtrl& List(CPropertyPage& page) { return *dynamic_cast<CReportCtrl*>(page.GetDlgItem(IDC_WZUPD_LIST)); }

    // Runs the wizard: to the choice, Next, to the end of the installation, Finish.
    int RunToFinish(UiTestDriver& ui, const std::string& shots, std::vector<std::string>* chosen = nullptr,
                    std::vector<std::string>* states = nullptr) {
        CPropSheetWzUpd sheet(nullptr, [this](int source) { return Components(source); });
        // The handler runs inside DoModal below, which is why it may refer to the local sheet. A
        // failed ASSERT in it leaves the handler alone, not the test.
        ui.OnNextDialog([&](CDialog&) {
            // Index 2 is the third page, where the components are chosen.
            ASSERT_TRUE(PumpUntil(sheet, [&] { return sheet.GetActiveIndex() == 2; }, shots));
            CReportCtrl& list = List(sheet.m_page3);
            // One text per row: name, installed version, offered version and "x" for a checked
            // row, as in "Card service|1.2.3|1.2.4|x".
            for (int row = 0; chosen && row < list.GetItemCount(); ++row)
                chosen->push_back(list.GetItemText(row, 0) + "|" + list.GetItemText(row, 1) + "|" +
                                  list.GetItemText(row, 2) + "|" + (list.GetItemCheck(row, 0) ? "x" : "-"));
            Keep(sheet, shots + "_step3_choice");
            // Without Next there is nothing to install. The handler returns without a click, and
            // the sheet then ends with IDCANCEL, as the up-to-date run expects.
            if (!(sheet.GetWizardButtons() & PSWIZB_NEXT)) return;
            ASSERT_TRUE(Click(sheet, ID_WIZNEXT));
            ASSERT_TRUE(PumpUntil(sheet, [&] { return sheet.GetWizardButtons() & PSWIZB_FINISH; }, shots));
            // The run may end on the installation page or, after a failed download, on the page
            // before it, so the list is taken from whichever page is active.
            CPropertyPage& last = *sheet.GetActivePage();
            for (int row = 0; states && row < List(last).GetItemCount(); ++row)
                states->push_back(List(last).GetItemText(row, 1) + "|" + List(last).GetItemText(row, 2));
            Keep(sheet, shots + "_last");
            Click(sheet, ID_WIZFINISH);
        });
        return sheet.DoModal();
    }

    testing_support::FakeClock clock_;
    std::set<int> seen_;
    std::vector<CWzUpdComponent> extra_;
};

TEST_F(UpdateWizardTest, ANewerComponentIsOfferedDownloadedAndInstalledThenReusedByItsCrc) {
    ServeComponent(trusted_);
    UiTestDriver ui;
    std::vector<std::string> chosen, states;
    EXPECT_EQ(RunToFinish(ui, "wizard", &chosen, &states), ID_WIZFINISH);
    ASSERT_GE(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], "Card service|1.2.3|1.2.4|x");
    EXPECT_EQ(states, (std::vector<std::string>{"Installed|Card service"}));
    EXPECT_EQ(Installed(), "1.2.4");
    // 7 is the default passed in; getting it back shows that no IsRunning value is left once the
    // wizard has ended.
    EXPECT_EQ(registry_values::GetDword(Root::Machine, "SOFTWARE\\VARNOX\\Installation Manager", "IsRunning", 7), 7u);
    std::printf("wizard: Card service 1.2.3 -> %s\n", Installed().c_str());

    // Up to date now: the choice says so and Next stays off.
    {
        UiTestDriver again;
        seen_.clear();
        // IDCANCEL here means that RunToFinish found no Next button, because 1.2.4 is installed as
        // well as offered.
        EXPECT_EQ(RunToFinish(again, "wizard_uptodate"), IDCANCEL);
    }

    // Installed as 1.2.3 again: the copy in the data folder is reused by its CRC, not fetched again.
    SetInstalled("1.2.3");
    UiTestDriver third;
    seen_.clear();
    EXPECT_EQ(RunToFinish(third, "wizard_reuse"), ID_WIZFINISH);
    EXPECT_EQ(Installed(), "1.2.4");
    // One request over all three runs: the first fetched the package, the second had nothing to
    // offer and the third took the stored copy.
    EXPECT_EQ(Requests("/component_updates/cardsvc.vrnx", 5), 1);
}

TEST_F(UpdateWizardTest, APackageOfAnotherSignerOrWithTheWrongCrcIsNotInstalled) {
    // Signed by another key: downloaded, but its installation is refused.
    ServeComponent(other_);
    {
        UiTestDriver ui;
        std::vector<std::string> states;
        // A refused installation still leads to Finish; the failure shows in the row's state and
        // in the message box.
        EXPECT_EQ(RunToFinish(ui, "wizard_other_signer", nullptr, &states), ID_WIZFINISH);
        EXPECT_EQ(states, (std::vector<std::string>{"Installation failed|Card service"}));
        EXPECT_EQ(Installed(), "1.2.3");
        bool refused = false;
        for (const auto& box : ui.MessageBoxes()) refused |= box.text.find("10509") != std::string::npos;
        EXPECT_TRUE(refused) << "the installer's report names the refusal";
    }
    // The list's CRC does not match what arrives: the download fails, step 5 shows it, only Finish.
    fs::remove(root() / "c" / "ProgramData" / "VARNOX" / "Kavira Base Components" / "cardsvc.vrnx");
    // The package is properly signed this time, so nothing but the CRC can stop it. The copy from
    // the first part had to be removed, so that a download takes place at all.
    ServeComponent(trusted_, true);
    UiTestDriver ui;
    seen_.clear();
    std::vector<std::string> states;
    EXPECT_EQ(RunToFinish(ui, "wizard_bad_crc", nullptr, &states), ID_WIZFINISH);
    EXPECT_EQ(states, (std::vector<std::string>{"Download failed|Card service"}));
    EXPECT_EQ(Installed(), "1.2.3");
    // Bytes that failed the check must not stay behind, where a later run could find them.
    EXPECT_FALSE(fs::exists(root() / "c" / "ProgramData" / "VARNOX" / "Kavira Base Components" / "cardsvc.vrnx"));
}

// An offer with REBOOT=1 ends the installation round after it and the restart follows the notice; the
// component after it is left for the next round.
TEST_F(UpdateWizardTest, AComponentThatNeedsARestartEndsTheRoundAndRestarts) {
    const std::string bytes = Package("component_updates/cardsvc.vrnx",
                                      {{"setup.tfi",
                                        "EXTRACT setver, <KVINSTDIR>\\cardsvc\n"
                                        "EXECWAIT <KVINSTDIR>\\cardsvc\\setver, 1.2.4\n"},
                                       {"setver", kSetVersion}},
                                      trusted_);
    std::string list = "[GENERAL]\nVERSION=7.0.0\nSCHEMA=8\n";
    // Both offers point to the same package but store it under different names, so each has its
    // own copy. They differ in REBOOT, which is 1 for the first and 0 for the second.
    for (const char* name : {"cardsvc", "second"}) {
        list += std::string("[") + name + "]\nCOMPNAME=" + name + "\nVERSION=1.2.4\nURL=" +
                Url("/component_updates/cardsvc.vrnx") + "\nLOCAL_FILE=" + name + ".vrnx\nSIZE=" +
                std::to_string(bytes.size()) + "\nCRC=" + CrcText(bytes) + "\nREBOOT=" +
                (std::string(name) == "cardsvc" ? "1" : "0") + "\n";
    }
    testing_support::WriteVersionsDat(server_, list);
    CWzUpdComponent second;
    second.m_strDisplayName = second.m_strHttpName = "second";
    // 1.0.0 lies below the offered 1.2.4, so this component is offered too and something remains
    // after the restart.
    second.m_strVersion = "1.0.0";
    extra_.push_back(second);
    UiTestDriver ui;
    CPropSheetWzUpd sheet(nullptr, [this](int source) { return Components(source); });
    std::vector<std::string> states;
    ui.OnNextDialog([&](CDialog&) {
        ASSERT_TRUE(PumpUntil(sheet, [&] { return sheet.GetActiveIndex() == 2; }));
        ASSERT_TRUE(Click(sheet, ID_WIZNEXT));
        // Waits for the restart notice, the first message box of the run. By then the first
        // component is installed and the second must not have been touched.
        ASSERT_TRUE(PumpUntil(sheet, [&] { return !ui.MessageBoxes().empty(); }));
        CReportCtrl& last = List(sheet.m_page6);
        for (int row = 0; row < last.GetItemCount(); ++row)
            states.push_back(last.GetItemText(row, 1) + "|" + last.GetItemText(row, 2));
        EXPECT_FALSE(sheet.GetWizardButtons() & PSWIZB_FINISH) << "a component is left";
    });
    sheet.DoModal();
    EXPECT_EQ(states, (std::vector<std::string>{"Installed|cardsvc", "Ready to install|second"}));
    ASSERT_GE(ui.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui.MessageBoxes()[0].text, GetLanguageManager().GetText("DLG_PP_WZUPD6_MSG_REBOOT"));
    EXPECT_TRUE(IsRebootRequested());
    EXPECT_EQ(Installed(), "1.2.4");
}

// Reader firmware: a reader that is not connected is marked installed without action; one that is
// goes to the hardware update wizard, which starts at its confirmation with the downloaded package.
// Cancelled there, the entry stays ready to install and the round has no Finish.
TEST_F(UpdateWizardTest, FirmwareOfAnAbsentReaderCountsAsInstalledAndAPresentOneGoesToTheHardwareWizard) {
    // The content hardly matters, as the hardware wizard is cancelled on its first page; the
    // package has to be downloadable and match its CRC.
    const std::string firmware = Package("fw/vinta.vrnx", {{"update.def", "[x]\n"}}, trusted_);
    std::string list = "[GENERAL]\nVERSION=7.0.0\nSCHEMA=8\n";
    for (const char* name : {"fw_absent", "fw_present"}) {
        list += std::string("[") + name + "]\nCOMPNAME=" + name + "\nVERSION=2.0.1\nURL=" + Url("/fw/vinta.vrnx") +
                "\nLOCAL_FILE=" + name + ".vrnx\nSIZE=" + std::to_string(firmware.size()) + "\nCRC=" +
                CrcText(firmware) + "\n";
        CWzUpdComponent reader;
        reader.m_strDisplayName = reader.m_strHttpName = name;
        reader.m_strVersion = "2.0.0";
        reader.m_nKind = CWzUpdComponent::kHardware;
        // The two readers differ in name and in this flag, so their different ends come from
        // whether the reader is present.
        reader.m_bReaderPresent = std::string(name) == "fw_present";
        extra_.push_back(reader);
    }
    testing_support::WriteVersionsDat(server_, list);
    UiTestDriver ui;
    CPropSheetWzUpd sheet(nullptr, [this](int source) { return Components(source); });
    std::vector<std::string> states;
    ui.OnNextDialog([&](CDialog&) {
        ASSERT_TRUE(PumpUntil(sheet, [&] { return sheet.GetActiveIndex() == 2; }));
        ASSERT_TRUE(Click(sheet, ID_WIZNEXT));
        // Both conditions are needed: the second dialog counts as soon as it is shown, while one
        // remaining entry means that the absent reader has been dealt with. The hardware wizard
        // opens and is cancelled inside this very loop.
        ASSERT_TRUE(PumpUntil(sheet, [&] { return ui.DialogsShown().size() == 2 && sheet.m_page6.CountRemaining() == 1; }));
        CReportCtrl& last = List(sheet.m_page6);
        for (int row = 0; row < last.GetItemCount(); ++row)
            states.push_back(last.GetItemText(row, 1) + "|" + last.GetItemText(row, 2));
        EXPECT_FALSE(sheet.GetWizardButtons() & PSWIZB_FINISH) << "the firmware is left";
    });
    int firstPage = 0;
    DWORD buttons = 0;
    std::string description, offered;
    // Registered second, so it receives the second dialog, the hardware wizard. The cast to a
    // reference throws if some other dialog turns up.
    ui.OnNextDialog([&](CDialog& dialog) {
        auto& wizard = dynamic_cast<CPropSheetHwWzUpd&>(dialog);
        // The values are copied here and compared after DoModal, when the hardware wizard no
        // longer exists.
        firstPage = wizard.GetActivePage()->GetTemplateId();
        buttons = wizard.GetWizardButtons();
        description = wizard.GetActivePage()->GetDlgItemText(IDC_WZHW_DESCRIPTION);
        offered = wizard.Component().m_offer->m_strVersion;
        EXPECT_TRUE(Click(wizard, IDCANCEL));
    });
    sheet.DoModal();
    EXPECT_EQ(firstPage, IDD_PP_WZHW1);
    // Next without Back: the wizard was entered at its confirmation, with the package already
    // given.
    EXPECT_EQ(buttons, static_cast<DWORD>(PSWIZB_NEXT)) << "no page before the confirmation";
    EXPECT_EQ(description, "description");
    EXPECT_EQ(offered, "2.0.1");
    EXPECT_EQ(states, (std::vector<std::string>{"Installed|fw_absent", "Ready to install|fw_present"}));
}

// In a German program the wizard is German: titled by its pages, its buttons and the error of a
// failed fetch in the program's language, as the program's other windows.
TEST_F(UpdateWizardTest, TheWizardSpeaksTheProgramsLanguage) {
    const char* product = CEditionDataMgr::kProductKey;
    // Overrides the "EN" written by SetUp; the language has to be started again below to take
    // effect.
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, product, "LangID", "DE"));
    // A port that nobody serves: the connection is refused.
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, product, "UrlVersionFile", "https://127.0.0.1:1/versions.dat"));
    ASSERT_TRUE(StartProgramLanguage());
    UiTestDriver ui;
    CPropSheetWzUpd sheet(nullptr, [this](int source) { return Components(source); });
    std::string title, error;
    std::vector<std::string> buttons;
    ui.OnNextDialog([&](CDialog&) {
        // Title and button texts are read before the clock moves, while the wizard is still at its
        // start.
        title = sheet.GetWindowText();
        for (const int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL}) buttons.push_back(sheet.GetDlgItemText(id));
        PumpUntil(sheet, [&] { return !sheet.IsRunning(); });
    });
    // The error dialog opens while the first handler is pumping messages. Cancelling it stops the
    // wizard, which lets that handler's wait end.
    ui.OnNextDialog([&](CDialog& d) {
        error = d.GetDlgItemText(IDC_HTTP_ERROR_TEXT);
        Keep(d, "wizard_german_error");
        Click(d, IDCANCEL);
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_EQ(title, "Online-Aktualisierung");
    // The literal is split because "c" is a hex digit: written in one piece, the escape would run
    // on into "ck". The byte FC is the letter "ü" in the Windows code page.
    EXPECT_EQ(buttons, (std::vector<std::string>{"< Zur\xfc" "ck", "Weiter >", "Fertig stellen", "Abbrechen"}));
    EXPECT_EQ(error, "Die Verbindung zum Server konnte nicht hergestellt werden.");
    // Back to the English of the other tests' processes.
    platform::ui::SetStandardButtonTexts({});
}

TEST_F(UpdateWizardTest, ASchemaAbove8InstallsTheNewerDeviceManagerFirstAndEnds) {
    // The packed "devcenter.exe" is plain text, enough to recognise the file after unpacking. The
    // script places it in the folder "C1", the source folder for the replacement of the device
    // manager.
    const std::string bytes = Package("dm/devcenter.vrnx",
                                      {{"setup.tfi", "EXTRACT devcenter.exe, <KVUPDDIR>\\C1\n"},
                                       {"devcenter.exe", "new device manager"}},
                                      trusted_);
    // Schema 9 lies above kSchemaNeedsNewProgram (8), so the package named in GENERAL comes before
    // the components. The card service is offered in the same list to show that it is passed over.
    ServeComponent(trusted_, false, 9,
                   "URL=" + Url("/dm/devcenter.vrnx") + "\nLOCAL_FILE=devcenter.vrnx\nSIZE=" +
                       std::to_string(bytes.size()) + "\nCRC=" + CrcText(bytes) + "\n");
    UiTestDriver ui;
    CPropSheetWzUpd sheet(nullptr, [this](int source) { return Components(source); });
    ui.OnNextDialog([&](CDialog&) { PumpUntil(sheet, [&] { return !sheet.IsRunning(); }, "wizard_new_dm"); });
    // The wizard stops by itself after unpacking the new program. No Finish is clicked, so the
    // result is IDCANCEL although the step succeeded.
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    const fs::path data = root() / "c" / "ProgramData" / "VARNOX" / "Kavira Base Components";
    std::ifstream in(data / "C1" / "devcenter.exe");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new device manager");
    EXPECT_EQ(Installed(), "1.2.3") << "no component is offered before the new device manager runs";

    // No list on the server: the first step shows its failed rows and the status error; Cancel ends.
    fs::remove(server_.DocumentRoot() / "component_updates" / "versions.dat");
    UiTestDriver missing;
    CPropSheetWzUpd noList(nullptr, [this](int source) { return Components(source); });
    std::string status;
    // The first handler keeps the wizard going until it stops; the second answers the error dialog
    // that appears meanwhile.
    missing.OnNextDialog([&](CDialog&) { PumpUntil(noList, [&] { return !noList.IsRunning(); }); });
    missing.OnNextDialog([&](CDialog& d) {
        status = d.GetDlgItemText(IDC_HTTP_ERROR_CODE);
        // Pictures the wizard behind the error dialog, since the failed rows are shown there.
        Keep(noList, "wizard_step1_list_missing");
        Click(d, IDCANCEL);
    });
    EXPECT_EQ(noList.DoModal(), IDCANCEL);
    EXPECT_NE(status.find("30004"), std::string::npos) << status;

    // Without the section GENERAL the second step fails with 30017 in the error dialog.
    testing_support::WriteVersionsDat(server_, "[cardsvc]\nVERSION=1.2.4\n");
    UiTestDriver second;
    // This list arrives without trouble, so the first step passes. The failure comes from
    // ReadGeneralSection, whose first read finds no GENERAL section, and reaches the user as
    // 30017.
    CPropSheetWzUpd without(nullptr, [this](int source) { return Components(source); });
    std::string error;
    second.OnNextDialog([&](CDialog&) { PumpUntil(without, [&] { return !without.IsRunning(); }); });
    second.OnNextDialog([&](CDialog& d) {
        error = d.GetDlgItemText(IDC_HTTP_ERROR_CODE);
        Keep(d, "wizard_no_general_error");
        Click(d, IDCANCEL);
    });
    without.DoModal();
    EXPECT_NE(error.find("30017"), std::string::npos) << error;
}

}  // namespace
