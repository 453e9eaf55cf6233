// The hardware update wizard over crafted answers of the PC/SC service (a scripted CT-API library)
// and a package whose update only waits: the pages each caller starts with, the reader and package
// choices, Cancel refused while the update runs, HwVersion recorded after a success only, the silent
// run that closes itself, a refused suspension, the log link, the box of an update that failed;
// every page's texts in both languages; the online update's firmware step hands over only the
// offer's file in the data folder.
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/hardware/read_me_dlg.h"
#include "platform/base/root.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/messages.h"
#include "testing/child_process.h"
#include "testing/devcenter/close_box_later.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;
using registry_values::Root;

const std::string kDecl = CXmlFile::kDeclaration;
constexpr ReaderId kVinta = 2;

std::string Child(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

std::string Reader(int id, int modelClass, const std::string& name) {
    return "<READER ID=\"" + std::to_string(id) + "\">" + Child("READER_TYPE", std::to_string(id)) +
           Child("READER_PT_ID", std::to_string(modelClass)) + Child("READER_NAME", name) +
           Child("CONNECTED", "2") + Child("VERSION_FIRMWARE", "3.4.12") + Child("PCSC_DEV", name) +
           "</READER>";
}

class HwUpdateWizardTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        const fs::path system = testing_support::SystemFolder(root());
        ASSERT_TRUE(testing_support::CopyLanguageFiles(system));
        // The machine's CT-API library: the update asks it for the service's requests.
        fs::copy_file(KAVIRA_FAKECTAPI, system / "libctcore32.so");
        UseLanguage("EN");
        previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        std::string list = kDecl + "<CONNECTED_READERS PNP=\"1\" TC=\"3\" SID=\"\">";
        const std::vector<std::pair<int, std::string>> readers = {
            {kVinta, Reader(kVinta, eModelVinta, "Kavira vinta USB 01")},
            {3, Reader(3, eModelBox, "Kavira Palvio USB 02")},  // no firmware the suite updates
            {4, Reader(4, eModelTpxPinPad, "Kavira pinpad (a) USB 03")},
        };
        for (const auto& [id, reader] : readers) {
            list += "<READER ID=\"" + std::to_string(id) + "\"/>";
            ctapi_.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>" + std::to_string(id) + "</READER_TYPE>",
                           0, kDecl + "<CONNECTED_READERS PNP=\"1\">" + reader + "</CONNECTED_READERS>");
        }
        ctapi_.Info("GET_CONNECTED_READERS", 0, list + "</CONNECTED_READERS>");
        ServeSuspension(true);
        WritePackage("C:\\fw.vrnx", "SLEEP = 10000\n");
        std::ofstream(root() / "c" / "notes.txt") << "not a package";
    }
    void TearDown() override { CPcScReaderMgr::SetLibraryName(previous_); }

    void UseLanguage(const std::string& id) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "LangID", id));
        ASSERT_TRUE(StartLanguageManager());
    }
    // The service gives the reader up for the update, or keeps it.
    void ServeSuspension(bool accepted) {
        ctapi_.Info("CT_SUSPEND", accepted ? 0 : -1, accepted ? "OK" : "");
        ctapi_.Info("CT_RESUME", 0, "OK");
    }
    // A hardware package for the vinta 3.4.12 whose update runs the given lines; with a readme page
    // when one is given.
    void WritePackage(const std::string& path, const std::string& lines, const std::string& readme = {}) {
        TestTransferOptions options;
        options.fileType = 1;
        options.description = "Firmware 3.4.13 for the vinta";
        std::vector<TestTransferEntry> entries{
            {"update.def", std::string("[GENERAL]\nFILEVERSION = 0.6.0\n") + (readme.empty() ? "" : "README = readme.htm\n") +
                               "[COMPONENTS]\nvinta = COMP\n[COMP]\nUPDATE_FROM_V3.4.12 = UPD\n[UPD]\n" + lines}};
        if (!readme.empty()) entries.push_back({"readme.htm", readme});
        const std::string bytes = BuildTransferImage(entries, options);
        std::ofstream(*platform::MapWindowsPath(path), std::ios::binary) << bytes;
    }
    // The record of the vinta as a caller fills it: the package and the version it offers.
    static CComponentInfo Record() {
        CComponentInfo record;
        record.m_nReaderId = kVinta;
        record.m_nReaderClass = eModelVinta;
        record.m_strReaderName = "Kavira vinta USB 01";
        record.m_strDisplayName = "Kavira vinta USB 01 Update";
        record.m_strHttpName = "vinta";
        record.m_strVersion = "3.4.12";
        record.m_offer = std::make_unique<CComponentUpdateInfo>();
        record.m_offer->m_strLocalFile = "C:\\fw.vrnx";
        record.m_offer->m_strVersion = "3.4.13";
        return record;
    }
    static std::string HwVersion() {
        return registry_values::GetText(Root::Machine, CReaderPortMgr::GetReaderKey(kVinta), "HwVersion",
                                        "none");
    }
    bool Sent(const std::string& request) const {
        return ctapi_.LogText().find("CT_info " + request + " ") != std::string::npos;
    }

    // Pumps on the test clock until the condition holds (the update's timers and the silent finish).
    bool PumpUntil(const std::function<bool()>& done) {
        for (int step = 0; step < 400; ++step) {
            if (done()) return true;
            clock_.Advance(100);
            platform::ui::PumpWaitingMessages();
        }
        return done();
    }
    // The page's texts: none of them a language key; the page kept as a picture when asked.
    void Look(CPropSheetHwWzUpd& sheet, const std::string& name) {
        CPropertyPage& page = *sheet.GetActivePage();
        for (const DialogControl& control : page.GetTemplate().controls) {
            const std::string text = page.GetDlgItemText(control.id);
            EXPECT_EQ(text.find("DLG_"), std::string::npos) << name << " " << control.id << ": " << text;
            EXPECT_EQ(text.find("ERR_"), std::string::npos) << name << " " << control.id << ": " << text;
        }
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(sheet, std::string(folder) + "/hw_wizard_" + name + ".png");
    }
    // The lines of the last update's log (each without its time stamp and "# ") from its first command
    // to its end.
    static std::vector<std::string> CommandLog() {
        std::ifstream in(*platform::MapWindowsPath(CHwComponentUpdate::LogFilePath()), std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        bool ended = false;
        while (std::getline(in, line)) {
            const std::size_t mark = line.find("# ");
            const std::string text = mark == std::string::npos ? line : line.substr(mark + 2);
            if (text.rfind("Firmware Aktualisierung - Start", 0) == 0) {
                lines.clear();
                ended = false;
            }
            if (text.rfind("Firmware Aktualisierung - Stop", 0) == 0) ended = true;
            if (!ended && (!lines.empty() || text.rfind("Kommando (", 0) == 0)) lines.push_back(text);
        }
        return lines;
    }
    static int PageId(CPropSheetHwWzUpd& sheet) { return sheet.GetActivePage()->GetTemplateId(); }
    static bool RunDone(CPropSheetHwWzUpd& sheet) { return PageId(sheet) == IDD_PP_WZHW3; }

    testing_support::FakeClock clock_;
    testing_support::FakeCtapi ctapi_;
    t::UiTestDriver ui_;
    std::string previous_;
};

// Opened for a package from the command line: the reader page lists the readers whose firmware or
// modules can be updated after its prompt, and Next waits for a choice; the choice fills the record,
// the confirmation offers Back and Next, and Cancel there ends the wizard with nothing sent.
TEST_F(HwUpdateWizardTest, TheReaderPageListsTheUpdatableReadersAndNextWaitsForAChoice) {
    CComponentInfo record;
    record.m_offer = std::make_unique<CComponentUpdateInfo>();
    record.m_offer->m_strLocalFile = "C:\\fw.vrnx";
    CPropSheetHwWzUpd sheet(&record, FALSE, TRUE, FALSE);
    std::vector<std::string> items;
    DWORD before = ~0u, chosen = 0, confirm = 0;
    std::string readerShown, description;
    ui_.OnNextDialog([&](CDialog&) {
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW0_A);
        auto& readers = *dynamic_cast<CComboBox*>(sheet.GetActivePage()->GetDlgItem(IDC_WZHW_READERS));
        for (int i = 0; i < readers.GetCount(); ++i) items.push_back(readers.GetLBText(i));
        before = sheet.GetWizardButtons();
        EXPECT_FALSE(t::Click(sheet, ID_WIZNEXT));
        ASSERT_TRUE(t::ChooseComboText(*sheet.GetActivePage(), IDC_WZHW_READERS, "Kavira vinta USB 01"));
        chosen = sheet.GetWizardButtons();
        Look(sheet, "en_0_reader");
        ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW1);
        confirm = sheet.GetWizardButtons();
        readerShown = sheet.GetActivePage()->GetDlgItemText(IDC_WZHW_READER_NAME);
        description = sheet.GetActivePage()->GetDlgItemText(IDC_WZHW_DESCRIPTION);
        ASSERT_TRUE(t::Click(sheet, ID_WIZBACK));
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW0_A);
        ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
        EXPECT_TRUE(t::Click(sheet, IDCANCEL));
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_EQ(items, (std::vector<std::string>{"<Please choose a card reader>", "Kavira vinta USB 01",
                                               "Kavira pinpad (a) USB 03"}));
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(chosen, static_cast<DWORD>(PSWIZB_NEXT));
    EXPECT_EQ(confirm, static_cast<DWORD>(PSWIZB_BACK | PSWIZB_NEXT));
    EXPECT_EQ(record.m_nReaderId, kVinta);
    EXPECT_EQ(readerShown, "Kavira vinta USB 01");
    EXPECT_EQ(description, "Firmware 3.4.13 for the vinta");
    EXPECT_FALSE(Sent("CT_SUSPEND"));
    EXPECT_EQ(HwVersion(), "none");
    EXPECT_TRUE(ui_.MessageBoxes().empty());

    // With no reader at the service only the prompt is there and the wizard cannot go on.
    ctapi_.Info("GET_CONNECTED_READERS", 0,
                kDecl + "<CONNECTED_READERS PNP=\"2\" TC=\"0\" SID=\"\"></CONNECTED_READERS>");
    CPropSheetHwWzUpd empty(&record, FALSE, TRUE, FALSE);
    int count = 0;
    DWORD buttons = ~0u;
    ui_.OnNextDialog([&](CDialog&) {
        count = dynamic_cast<CComboBox*>(empty.GetActivePage()->GetDlgItem(IDC_WZHW_READERS))->GetCount();
        buttons = empty.GetWizardButtons();
    });
    empty.DoModal();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buttons, 0u);
}

// Opened from the status tree: the package page takes only a file that opens as a transfer file;
// one that is not says so when chosen, a name being typed does not.
TEST_F(HwUpdateWizardTest, ThePackagePageTakesOnlyATransferFile) {
    CComponentInfo record = Record();
    record.m_offer->m_strLocalFile.clear();
    CPropSheetHwWzUpd sheet(&record, TRUE, FALSE, FALSE);
    struct Case {
        const char* what;
        std::string typed;
        DWORD buttons;
    };
    const Case cases[] = {
        {"nothing yet", "", 0},
        {"a file that is not there", "C:\\missing.vrnx", 0},
        {"a folder", "C:\\Windows", 0},
        {"a file that is no package", "C:\\notes.txt", 0},
        {"the package", "C:\\fw.vrnx", PSWIZB_NEXT},
    };
    std::vector<DWORD> seen;
    std::size_t boxesWhileTyping = 0;
    ui_.OnNextDialog([&](CDialog&) {
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW0);
        for (const Case& c : cases) {
            sheet.GetActivePage()->SetDlgItemText(IDC_WZHW_PACKAGE, c.typed);
            seen.push_back(sheet.GetWizardButtons());
        }
        boxesWhileTyping = ui_.MessageBoxes().size();
        // Chosen with the file dialog, the file that is no package is refused with the box.
        ui_.AnswerNextFileDialog("C:\\notes.txt");
        ASSERT_TRUE(t::Click(*sheet.GetActivePage(), IDC_WZHW_BROWSE));
        EXPECT_EQ(sheet.GetWizardButtons(), 0u);
        ui_.AnswerNextFileDialog("C:\\fw.vrnx");
        ASSERT_TRUE(t::Click(*sheet.GetActivePage(), IDC_WZHW_BROWSE));
        ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW1);
    });
    sheet.DoModal();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].buttons) << cases[i].what;
    EXPECT_EQ(boxesWhileTyping, 0u);
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui_.MessageBoxes()[0].text, "The file is not an update package.");
    EXPECT_EQ(record.m_offer->m_strLocalFile, "C:\\fw.vrnx");
}

// A run through every page: Cancel is refused while the update runs (the close box pressed in the
// middle of it) and the update goes on; the result records the offered version as HwVersion. Each
// page is looked at in English and German.
TEST_F(HwUpdateWizardTest, ASuccessfulRunRefusesCancelAndRecordsTheOfferedVersion) {
    for (const char* language : {"EN", "DE"}) {
        SCOPED_TRACE(language);
        UseLanguage(language);
        registry_values::DeleteValue(Root::Machine, CReaderPortMgr::GetReaderKey(kVinta), "HwVersion");
        const std::size_t boxes = ui_.MessageBoxes().size();
        CComponentInfo record = Record();
        record.m_offer->m_strLocalFile.clear();
        CPropSheetHwWzUpd sheet(&record, TRUE, FALSE, FALSE);
        std::string closedDuring, cancelBox;
        BOOL cancelEnabled = TRUE;
        ui_.OnNextDialog([&](CDialog&) {
            const std::string lang = std::string(language) == "EN" ? "en" : "de";
            sheet.GetActivePage()->SetDlgItemText(IDC_WZHW_PACKAGE, "C:\\fw.vrnx");
            Look(sheet, lang + "_1_package");
            ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
            Look(sheet, lang + "_2_confirm");
            testing_support::CloseBoxLater closer(
                sheet, 5000, [&] { closedDuring = sheet.GetActivePage()->GetDlgItemText(IDC_WZHW_STATUS); });
            ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
            EXPECT_EQ(PageId(sheet), IDD_PP_WZHW2);
            cancelEnabled = sheet.GetDlgItem(IDCANCEL)->IsWindowEnabled();
            EXPECT_FALSE(t::Click(sheet, IDCANCEL));
            Look(sheet, lang + "_3_run");
            ASSERT_TRUE(PumpUntil([&] { return RunDone(sheet); }));
            Look(sheet, lang + "_4_result");
            EXPECT_EQ(sheet.GetWizardButtons(), static_cast<DWORD>(PSWIZB_FINISH));
            EXPECT_FALSE(sheet.GetActivePage()->GetDlgItem(IDC_WZHW_SHOW_LOG)->IsWindowVisible());
            EXPECT_FALSE(sheet.GetActivePage()->GetDlgItem(IDC_WZHW_MODULES)->IsWindowVisible());
            ASSERT_TRUE(t::Click(sheet, ID_WIZFINISH));
        });
        EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
        EXPECT_FALSE(cancelEnabled);
        EXPECT_EQ(closedDuring, LanguageTextOrKey("LAB_FIRM_WAIT")) << "closed while the update waited";
        ASSERT_EQ(ui_.MessageBoxes().size(), boxes + 1);
        EXPECT_EQ(ui_.MessageBoxes().back().text, LanguageTextOrKey("DLG_PP_WZHW2_ERR_CANCEL"));
        EXPECT_EQ(record.m_offer->m_nState, CPropSheetHwWzUpd::kStateInstalled);
        EXPECT_EQ(HwVersion(), "3.4.13");
    }
    EXPECT_TRUE(Sent("CT_SUSPEND"));
    EXPECT_TRUE(Sent("CT_RESUME"));
}

// Silent (the run and the result only): after a success the wizard finishes by itself a second
// after the result shows; after a failure it stays open.
TEST_F(HwUpdateWizardTest, ASilentRunClosesItselfAfterSuccessOnly) {
    CComponentInfo record = Record();
    CPropSheetHwWzUpd sheet(&record, FALSE, FALSE, TRUE);
    bool stayedASecond = false;
    ui_.OnNextDialog([&](CDialog&) {
        EXPECT_EQ(PageId(sheet), IDD_PP_WZHW2) << "no confirmation";
        ASSERT_TRUE(PumpUntil([&] { return RunDone(sheet); }));
        // The result shows for a second, then Finish is pressed.
        clock_.Advance(900);
        platform::ui::PumpWaitingMessages();
        stayedASecond = sheet.IsRunning();
        PumpUntil([&] { return !sheet.IsRunning(); });
    });
    EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
    EXPECT_TRUE(stayedASecond);
    EXPECT_EQ(HwVersion(), "3.4.13");

    WritePackage("C:\\fw.vrnx", "LOAD = FW\n");  // a module section the package does not have
    registry_values::DeleteValue(Root::Machine, CReaderPortMgr::GetReaderKey(kVinta), "HwVersion");
    CComponentInfo failing = Record();
    CPropSheetHwWzUpd failed(&failing, FALSE, FALSE, TRUE);
    bool open = false;
    ui_.OnNextDialog([&](CDialog&) {
        ASSERT_TRUE(PumpUntil([&] { return RunDone(failed); }));
        clock_.Advance(5000);
        platform::ui::PumpWaitingMessages();
        open = failed.IsRunning();
        Look(failed, "en_4_result_failed");
    });
    failed.DoModal();
    EXPECT_TRUE(open);
    EXPECT_EQ(failing.m_offer->m_nState, kOfferFailed);
    EXPECT_EQ(failed.m_pageRun.GetErrorCode(), 10207);
    EXPECT_EQ(HwVersion(), "none") << "the version is recorded only after a success";
}

// The service keeps the reader: the run page says so, nothing is updated, the result shows the
// failure with the log behind its link, the offer's state stays as the caller set it and no
// HwVersion is recorded. The reader is resumed all the same: a service that could not give it up
// within its wait keeps it marked suspended.
// A package with a readme page shows it in the read-me window before the update does anything:
// Cancel ends the update with 10214 and "Abbruch durch Anwender" in its log, Continue runs it.
TEST_F(HwUpdateWizardTest, AReadmeShowsBeforeTheUpdateAndOnlyContinueGoesOn) {
    WritePackage("C:\\fw.vrnx", "SLEEP = 10\n", "<html><body><h1>Before the update</h1></body></html>");
    for (const int button : {IDCANCEL, IDOK}) {
        CComponentInfo record = Record();
        CPropSheetHwWzUpd sheet(&record, FALSE, FALSE, FALSE);
        std::string page, title;
        ui_.OnNextDialog([&](CDialog&) {
            ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
            ASSERT_TRUE(PumpUntil([&] { return RunDone(sheet); }));
        });
        ui_.OnNextDialog([&](CDialog& readme) {
            auto* dialog = dynamic_cast<CReadMeDlg*>(&readme);
            ASSERT_NE(dialog, nullptr);
            title = readme.GetWindowText();
            page = dialog->GetView().GetDocumentText();
            if (button == IDOK && std::getenv("KAVIRA_SCREENSHOT_DIR"))
                t::SaveScreenshot(readme, std::string(std::getenv("KAVIRA_SCREENSHOT_DIR")) + "/hw_update_readme.png");
            t::Click(readme, button);
        });
        sheet.DoModal();
        EXPECT_EQ(title, LanguageTextOrKey("DLG_README_WND_TITLE"));
        EXPECT_NE(page.find("Before the update"), std::string::npos) << page;
        EXPECT_EQ(record.m_offer->m_nState, button == IDOK ? kOfferInstalled : kOfferFailed);
        EXPECT_EQ(sheet.m_pageRun.GetErrorCode(), button == IDOK ? 0 : 10214);
    }
    std::ifstream log(*platform::MapWindowsPath(CHwComponentUpdate::LogFilePath()));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Abbruch durch Anwender"), std::string::npos);
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// What ends an update is shown in its box: an exception of no known kind as the unknown error
// (logged "### Ausnahme (...)"), a package without an entry for the installed version, after its
// readme, with the text that names the version and the component. The log starts with the CT-API library's version.
TEST_F(HwUpdateWizardTest, AnUpdateEndsOnAnyExceptionWithItsBoxAndItsLogLine) {
    class RecordingUpdate : public CHwComponentUpdate {
    public:
        std::vector<std::string> boxes;

    protected:
        int ShowMessageBox(const std::string& text, UINT) override {
            boxes.push_back(text);
            return IDOK;
        }
        int ShowReadmeDialog(const std::string&) override {
            ++readmes;
            if (readmeThrows) throw 42;
            return IDOK;
        }

    public:
        bool readmeThrows = true;
        int readmes = 0;
    };
    const auto failed = [](const std::string& component, const std::string& error) {
        char text[2048];
        std::snprintf(text, sizeof text, LanguageTextOrKey("ERR_UPDATE_FIRMWARE").c_str(),
                      CReaderPortMgr::GetDisplayName(kVinta).c_str(), component.c_str(), error.c_str());
        return std::string(text);
    };
    const std::string log = *platform::MapWindowsPath(CHwComponentUpdate::LogFilePath());
    const auto logText = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    WritePackage("C:\\fw.vrnx", "SLEEP = 10\n", "<html><body>Before the update</body></html>");
    CComponentInfo record = Record();
    CHwUpdateTarget target = TargetOfComponent(record);
    RecordingUpdate throwing;
    EXPECT_FALSE(throwing.Update(target, nullptr, nullptr, nullptr));
    EXPECT_EQ(target.m_nOfferState, kOfferFailed);
    EXPECT_EQ(throwing.boxes, std::vector<std::string>{failed("Kavira vinta USB 01 Update", LanguageTextOrKey("ERR_UNKNOWN"))});
    // Each log line after its time stamp and "# ".
    EXPECT_TRUE(std::regex_search(logText(), std::regex("# ### Ausnahme \\(\\.\\.\\.\\)\n[^\n]*# Firmware Aktualisierung - Stop \\(0\\)\n")))
        << logText();
    EXPECT_TRUE(std::regex_search(logText(), std::regex("# Firmware Aktualisierung - Start\n[^\n]*# ctcore32\\.dll Version: "
                                                         "[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << logText();

    record.m_strVersion = "2.0.0";
    target = TargetOfComponent(record);
    // The readme comes first: a package without an entry for the version has shown it.
    RecordingUpdate unmatched;
    unmatched.readmeThrows = false;
    EXPECT_FALSE(unmatched.Update(target, nullptr, nullptr, nullptr));
    EXPECT_EQ(unmatched.readmes, 1);
    EXPECT_EQ(unmatched.boxes,
              std::vector<std::string>{failed("Kavira vinta USB 01 Update",
                                              "# ID:<10205> # Kann keinen Eintrag f\xFCr Version <2.0.0> der Komponente "
                                              "<Kavira vinta USB 01 Update> finden # <0>")});
}

TEST_F(HwUpdateWizardTest, ARefusedSuspensionEndsOnTheFailureWithTheLogLink) {
    ServeSuspension(false);
    std::vector<std::string> opened;
    const auto previous = platform::SetShellLauncher([&](const std::vector<std::string>& argv) {
        opened = argv;
        return true;
    });
    CComponentInfo record = Record();
    record.m_offer->m_nState = 2;
    CPropSheetHwWzUpd sheet(&record, FALSE, FALSE, FALSE);
    std::string toolTip;
    ui_.OnNextDialog([&](CDialog&) {
        ASSERT_TRUE(t::Click(sheet, ID_WIZNEXT));
        ASSERT_TRUE(PumpUntil([&] { return RunDone(sheet); }));
        CPropertyPage& result = *sheet.GetActivePage();
        EXPECT_EQ(result.GetDlgItemText(IDC_WZHW_RESULT_1), "The update failed.");
        toolTip = dynamic_cast<CLabel*>(result.GetDlgItem(IDC_WZHW_SHOW_LOG))->GetToolTip();
        EXPECT_TRUE(t::Click(result, IDC_WZHW_SHOW_LOG));
        t::Click(sheet, ID_WIZFINISH);
    });
    sheet.DoModal();
    platform::SetShellLauncher(previous);
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui_.MessageBoxes()[0].text, LanguageTextOrKey("DLG_PP_WZHW2_ERR_LOCK"));
    EXPECT_EQ(sheet.m_pageRun.GetErrorCode(), kErrHwServiceLock);
    EXPECT_EQ(record.m_offer->m_nState, 2);
    EXPECT_EQ(HwVersion(), "none");
    EXPECT_TRUE(Sent("CT_RESUME"));
    EXPECT_EQ(toolTip, "Opens the log of the update");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], platform::MapWindowsPath(CHwComponentUpdate::LogFilePath())->string());
}

// STOPSERVICEEX and STARTSERVICEEX on Windows NT 4 to Server 2003 (emulated by the machine's version
// values): the named service (the suite's own; here the test service in its place, with another service
// that depends on it) is queried, stopped with its dependents or started with them, each step logged;
// a service in another state, or none, is logged and left. On later versions each makes its progress
// step and nothing more.
TEST_F(HwUpdateWizardTest, TheServiceCommandsActOnTheOldSystemsOnlyAndLogEachStep) {
    // The services' stops and starts take real time.
    platform::SetClock(nullptr);
    const fs::path folder = root() / "c" / "Program Files" / "VARNOX" / "Test";
    fs::create_directories(folder);
    // Each service a program of its own, so that its process shows whether it was started again.
    const fs::path service = folder / "cardsvc", dependent = folder / "kvdependent";
    for (const fs::path& program : {service, dependent})
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / "test_service", program);
    auto emulate = [](DWORD major, DWORD minor) {
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", major));
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", minor));
    };
    // The update of a package whose update section holds `lines`: its log from the first command on.
    auto update = [&](const std::string& lines) {
        WritePackage("C:\\fw.vrnx", lines);
        CComponentInfo record = Record();
        CHwUpdateTarget target = TargetOfComponent(record);
        CHwComponentUpdate run;
        run.SetSilent(TRUE);
        EXPECT_TRUE(run.Update(target, nullptr, nullptr, nullptr)) << lines;
        return CommandLog();
    };
    auto state = [](const char* name) {
        SERVICE_STATUS status{};
        return CServiceManager().QueryStatus(nullptr, name, status) ? status.dwCurrentState : 0;
    };
    const std::vector<std::string> stopCommand = {"Kommando (0): <STOPSERVICEEX> <cardsvc>", "STOPSERVICE: <cardsvc>"};
    const std::vector<std::string> startCommand = {"Kommando (0): <STARTSERVICEEX> <cardsvc>", "STARTSERVICE: <cardsvc>"};
    auto then = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };

    emulate(5, 1);
    EXPECT_EQ(update("STOPSERVICEEX = cardsvc\n"), then(stopCommand, {"Keine Aktion: Service nicht vorhanden?"}));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (const auto& [name, image, dependencies] :
         {std::tuple{"cardsvc", "\"C:\\Program Files\\VARNOX\\Test\\cardsvc.exe\"", std::string(1, '\0')},
          std::tuple{"KvDependent", "\"C:\\Program Files\\VARNOX\\Test\\kvdependent.exe\"", std::string("cardsvc\0\0", 9)}}) {
        SC_HANDLE handle = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr,
                                          dependencies.c_str(), nullptr, nullptr);
        ASSERT_NE(handle, nullptr) << name << ": " << GetLastError();
        CloseServiceHandle(handle);
    }
    CloseServiceHandle(manager);
    ASSERT_TRUE(CServiceManager().Start(nullptr, "KvDependent", FALSE)) << "and cardsvc before it";

    const std::string both = "STOPSERVICEEX = cardsvc\nSTARTSERVICEEX = cardsvc\n";
    const std::vector<std::string> stopAndStart = {
        "Kommando (0): <STOPSERVICEEX> <cardsvc>", "STOPSERVICE: <cardsvc>", "Status Service: <4>", "Beende nun Service...",
        "OK", "Kommando (1): <STARTSERVICEEX> <cardsvc>", "STARTSERVICE: <cardsvc>", "Status Service: <1>",
        "Starte nun Service...", "OK"};
    // The first and the last of the old systems (each stop and start takes seconds).
    for (const auto& [system, major, minor] : {std::tuple{"Windows NT 4", 4, 0}, std::tuple{"Windows Server 2003", 5, 2}}) {
        SCOPED_TRACE(system);
        emulate(major, minor);
        const std::uint32_t before = testing_support::ProcessOfProgram(service);
        const std::uint32_t dependentBefore = testing_support::ProcessOfProgram(dependent);
        EXPECT_EQ(update(both), stopAndStart);
        EXPECT_EQ(state("cardsvc"), static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_EQ(state("KvDependent"), static_cast<DWORD>(SERVICE_RUNNING)) << "started again with the service";
        EXPECT_NE(testing_support::ProcessOfProgram(service), before) << "the service ran again";
        EXPECT_NE(testing_support::ProcessOfProgram(dependent), dependentBefore) << "and its dependent";
    }
    // A service in another state than the command needs is left as it is.
    emulate(5, 0);
    EXPECT_EQ(update("STARTSERVICEEX = cardsvc\n"),
              then(startCommand, {"Status Service: <4>", "Service ist nicht gestartet!"}));
    EXPECT_EQ(update("STOPSERVICEEX = cardsvc\n"), then(stopCommand, {"Status Service: <4>", "Beende nun Service...", "OK"}));
    EXPECT_EQ(state("KvDependent"), static_cast<DWORD>(SERVICE_STOPPED)) << "stopped with the service";
    EXPECT_EQ(update("STOPSERVICEEX = cardsvc\n"),
              then(stopCommand, {"Status Service: <1>", "Service ist nicht gestartet!"}));
    EXPECT_EQ(state("cardsvc"), static_cast<DWORD>(SERVICE_STOPPED));

    // Later systems: the commands log their line and nothing else happens.
    ASSERT_TRUE(CServiceManager().Start(nullptr, "cardsvc", TRUE));
    for (const auto& [system, major, minor] : {std::tuple{"Windows Vista", 6, 0}, std::tuple{"Windows 10", 10, 0}}) {
        SCOPED_TRACE(system);
        emulate(major, minor);
        const std::uint32_t before = testing_support::ProcessOfProgram(service);
        EXPECT_EQ(update(both), (std::vector<std::string>{"Kommando (0): <STOPSERVICEEX> <cardsvc>",
                                                           "Kommando (1): <STARTSERVICEEX> <cardsvc>"}));
        EXPECT_EQ(testing_support::ProcessOfProgram(service), before) << "the service ran on untouched";
    }
    EXPECT_TRUE(CServiceManager().Stop(nullptr, "cardsvc", TRUE));
    platform::SetClock(&clock_);
}

// The online update's firmware step hands over the offer's file in the data folder only: a list whose
// file name is a path of its own, or leaves the folder, gets no wizard.
TEST_F(HwUpdateWizardTest, TheOnlineStepTakesOnlyTheOffersFileInTheDataFolder) {
    for (const char* name : {"C:\\fw.vrnx", "..\\fw.vrnx", ""}) {
        CWzUpdComponent entry;
        entry.m_nReaderId = kVinta;
        entry.m_nKind = CWzUpdComponent::kHardware;
        entry.m_offer.m_strLocalFile = name;
        entry.m_offer.m_nState = kWzUpdTransferred;
        EXPECT_FALSE(RunHardwareUpdateWizard(entry, nullptr)) << name;
        EXPECT_EQ(entry.m_offer.m_nState, kWzUpdTransferred) << name;
    }
    EXPECT_TRUE(ui_.DialogsShown().empty());
    EXPECT_FALSE(Sent("CT_SUSPEND"));
}

}  // namespace
