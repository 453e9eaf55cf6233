// The test page and its runs over crafted answers of the PC/SC service (a scripted CT-API library):
// the reader list's warning about a module store from before May 2007, once per page; the result
// list's columns after a language change; the result dialog's mark; a run in a session handled as
// remote, with the PC/SC service here running or not and a client suite of another version; a
// report that cannot be written.
#include "devcenter/test/prop_page_test.h"

#include <gtest/gtest.h>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cardsvc/threads/pcsc_service_started_event.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/test/reader_system_test.h"
#include "platform/base/root.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/image_list.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/ui_application.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/language_files.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;

TEST(ModuleStoreDateTest, OnlyValidDatesUpTo3May2007AreOutdated) {
    const struct {
        const char* text;
        bool outdated;
    } cases[] = {
        {"2.5.2007", true},   {"3.5.2007", true},    {"4.5.2007", false},  {"31.12.2006", true},
        {"", false},          {"31.2.2006", false},  {"1.13.2006", false}, {"1.5.2007x", false},
        {"29.2.2004", true},  {"29.2.2005", false},  {"1.1.2010", false},  {"a.b.c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOutdatedModuleStoreDate(c.text), c.outdated) << c.text;
}

class TestPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        const fs::path system = testing_support::SystemFolder(root());
        ASSERT_TRUE(testing_support::CopyLanguageFiles(system));
        fs::copy_file(KAVIRA_FAKECTAPI, system / "libctcore32.so");
        ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "LangID", "EN"));
        ASSERT_TRUE(StartLanguageManager());
        previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
    }
    void TearDown() override { CPcScReaderMgr::SetLibraryName(previous_); }

    // The service reports one module-store reader whose store information holds the date text.
    void ServeReader(const std::string& date) {
        ctapi_.Reset();
        std::string hex;
        for (const char c : date) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
            hex += pair;
        }
        const std::string reader = "<READER ID=\"2\"><READER_TYPE>2</READER_TYPE><READER_PT_ID>6</READER_PT_ID>"
                                   "<READER_NAME>Kavira vinta (a) USB 01</READER_NAME><CONNECTED>2</CONNECTED>"
                                   "<TRX_MOD_STORE_INFO>" + hex + "</TRX_MOD_STORE_INFO></READER>";
        const std::string decl = CXmlFile::kDeclaration;
        ctapi_.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>2</READER_TYPE>", 0,
                       decl + "<CONNECTED_READERS PNP=\"1\">" + reader + "</CONNECTED_READERS>");
        ctapi_.Info("GET_CONNECTED_READERS", 0,
                    decl + "<CONNECTED_READERS PNP=\"1\" TC=\"1\" SID=\"\"><READER ID=\"2\"/></CONNECTED_READERS>");
    }

    testing_support::FakeCtapi ctapi_;
    std::string previous_;
};

// The warning comes with the first list of a page whose reader has an outdated store, and not again
// when the page builds its list anew; a later store or none gives none.
TEST_F(TestPageTest, AnOutdatedModuleStoreIsSaidOncePerPage) {
    for (const auto& [date, boxes] : {std::pair{"2.5.2007", 1}, std::pair{"4.5.2007", 0}, std::pair{"", 0}}) {
        ServeReader(date);
        t::UiTestDriver ui;
        CPropertySheet sheet("Test");
        CPropPageTest page;
        CPropertyPage other({999, "Other", 100, 100, {}});
        sheet.AddPage(&page);
        sheet.AddPage(&other);
        ui.OnNextDialog([&](CDialog&) {
            auto* combo = dynamic_cast<CComboBox*>(static_cast<CDialog&>(page).GetDlgItem(IDC_TEST_READER));
            for (int build = 0; build < 2; ++build) {
                EXPECT_TRUE(t::PumpUntil([&] { return combo->GetCount() > 0 && !page.IsBuildingList(); },
                                         std::chrono::seconds(30)));
                EXPECT_EQ(combo->GetItemData(0), 2u);
                sheet.SetActivePage(1);
                combo->ResetContent();
                sheet.SetActivePage(0);
            }
        });
        sheet.DoModal();
        ASSERT_EQ(static_cast<int>(ui.MessageBoxes().size()), boxes) << date;
        if (boxes > 0) {
            EXPECT_EQ(ui.MessageBoxes()[0].text, GetLanguageManager().GetText("DLG_PP_TEST_VINTAA_WARN_MOD_STORE"));
        }
    }
}

// A change of the language gives the result list its columns anew, headed in the new language, and
// takes its lines away; the page's other texts follow.
TEST_F(TestPageTest, ALanguageChangeGivesTheResultListItsColumnsAnew) {
    ServeReader("");
    t::UiTestDriver ui;
    CPropertySheet sheet("Test");
    CPropPageTest page;
    CPropertyPage other({999, "Other", 100, 100, {}});
    sheet.AddPage(&page);
    sheet.AddPage(&other);
    std::vector<std::vector<std::string>> headings;
    std::vector<int> lines;
    std::vector<std::string> labels;
    ui.OnNextDialog([&](CDialog&) {
        auto* list = dynamic_cast<CReportCtrl*>(static_cast<CDialog&>(page).GetDlgItem(IDC_TEST_RESULTS));
        ASSERT_NE(list, nullptr);
        const auto look = [&] {
            std::vector<std::string> names;
            for (int column = 0; column < list->GetColumnCount(); ++column) names.push_back(list->GetColumnHeading(column));
            headings.push_back(names);
            lines.push_back(list->GetItemCount());
            labels.push_back(static_cast<CDialog&>(page).GetDlgItemText(IDC_TEST_READER_LABEL));
        };
        for (const char* language : {"EN", "DE", "DE"}) {
            ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey,
                                                   "LangID", language));
            ASSERT_TRUE(StartLanguageManager());
            sheet.SetActivePage(0);
            look();
            list->SetItemText(list->InsertItem(list->GetItemCount(), ""), 1, "a line of the last run");
            EXPECT_TRUE(t::PumpUntil([&] { return !page.IsBuildingList(); }, std::chrono::seconds(30)));
            sheet.SetActivePage(1);
        }
    });
    sheet.DoModal();
    const std::vector<std::string> english{"", "Result"}, german{"", "Ergebnis"};
    EXPECT_EQ(headings, (std::vector<std::vector<std::string>>{english, german, german}));
    // The same language keeps the lines of the last run.
    EXPECT_EQ(lines, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(labels[0], "Reader:");
    EXPECT_EQ(labels[1], GetLanguageManager().GetText("DLG_PP_TEST_LAB_1"));
    EXPECT_NE(labels[1], labels[0]);
}

struct RecordingSink : CReaderTestSink {
    void AddLine(int icon, const std::string& text) override { lines.push_back(std::to_string(icon) + " " + text); }
    void ShowMessage(const std::string& text, bool) override { messages.push_back(text); }
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A whole run in a session the setting "ForceWts" handles as remote, the suite here at 3.1.0: the
// PC/SC service's own started event says whether it runs here (an error in such a session, the
// report saying "running"); when it does not, a client suite of another version is warned of in six
// lines that name both versions, and the same version gives no warning.
TEST_F(TestPageTest, ARemoteRunTellsTheLocalServiceByItsEventAndWarnsOfAnotherClientSuite) {
    const char* product = CEditionDataMgr::kProductKey;
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, product, "ForceWts", 1));
    ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, product, "Version", "3.1.0"));
    const testing_support::ScopedEnv noClient("CLIENTNAME", nullptr);
    const struct {
        bool serviceHere;
        const char* clientSuite;
        bool warned;
    } cases[] = {{false, "3.1.0", false}, {false, "3.0.9", true}, {true, "3.0.9", false}};
    const auto text = [](const char* key) { return GetLanguageManager().GetText(key); };
    for (const auto& c : cases) {
        const std::string name = std::string(c.serviceHere ? "here " : "not here ") + c.clientSuite;
        ctapi_.Info("GET_SYS_CONFIG", 0,
                    std::string(CXmlFile::kDeclaration) + "<SYS_CONFIG><SUPPORT_PCSC>0</SUPPORT_PCSC><CLIENT_NAME>pc7"
                    "</CLIENT_NAME><CLIENT_SU_VERSION>" + c.clientSuite + "</CLIENT_SU_VERSION></SYS_CONFIG>");
        std::optional<CNamedEventPcScServiceStarted> started;
        if (c.serviceHere) {
            started.emplace();
            ASSERT_TRUE(started->Create(TRUE));
        }
        RecordingSink sink;
        CReaderSystemTest test(sink);
        {
            testing_support::FakeClock clock;
            test.Run(2);
        }
        const auto has = [&](const std::string& line) {
            return std::find(sink.lines.begin(), sink.lines.end(), line) != sink.lines.end();
        };
        EXPECT_TRUE(has("3 " + text("DLG_PP_TEST_IS_WTS_FORCE"))) << name;
        EXPECT_TRUE(has("3 Client SU: " + std::string(c.clientSuite))) << name;
        EXPECT_EQ(has("1 " + text("DLG_PP_TEST_WTS_CARDSVC_ACTIVE")), c.serviceHere) << name;
        EXPECT_EQ(test.GetServiceResult(), c.serviceHere ? kStateError : kStateUnknown) << name;
        const std::vector<std::string> warning{
            "5 " + text("DLG_PP_TEST_WARN_WTS_DIFF_SU_1"), "5 " + text("DLG_PP_TEST_WARN_WTS_DIFF_SU_2"),
            "5 Version on the terminal server: 3.1.0",     "5 Version on the client: 3.0.9",
            "5 " + text("DLG_PP_TEST_WARN_WTS_DIFF_SU_8"), "5 " + text("DLG_PP_TEST_WARN_WTS_DIFF_SU_9")};
        const auto first = std::find(sink.lines.begin(), sink.lines.end(), warning[0]);
        EXPECT_EQ(first != sink.lines.end(), c.warned) << name << "\n" << testing::PrintToString(sink.lines);
        if (c.warned && first != sink.lines.end()) {
            EXPECT_EQ(std::vector<std::string>(first, first + std::min<std::ptrdiff_t>(6, sink.lines.end() - first)),
                      warning);
        }
        const std::string report =
            ReadText(*platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strLogDir) / "su_test_wts_.xml");
        const std::string service = std::string("NAME=\"Server Kavira PC/SC COM Service\" SERVICE_STATUS=\"") +
                                    (c.serviceHere ? "running" : "not running") + "\"";
        EXPECT_NE(report.find(service), std::string::npos) << name << "\n" << report;
    }
}

// The report that cannot be written at the system step is said once, with the path, the system's text
// for its error number in the page's language and the number (the log folder taken by a file: the path
// is not found, and no user's folder stands in for a broken machine folder); the run goes on.
TEST_F(TestPageTest, AReportThatCannotBeWrittenIsSaidInOneLanguageWithTheSystemsErrorNumber) {
    ctapi_.Info("GET_SYS_CONFIG", 0,
                std::string(CXmlFile::kDeclaration) + "<SYS_CONFIG><SUPPORT_PCSC>0</SUPPORT_PCSC></SYS_CONFIG>");
    const std::string logDir = CEditionDataMgr::GetEditionData().m_strLogDir;
    const fs::path folder = *platform::MapWindowsPath(logDir);
    for (const auto& [language, expected] :
         {std::pair{"EN", "The test report " + logDir + "\\su_test.xml cannot be written: The system cannot find "
                          "the path specified. (3)"},
          std::pair{"DE", "Das Testprotokoll " + logDir + "\\su_test.xml kann nicht geschrieben werden: Das System "
                          "kann den angegebenen Pfad nicht finden. (3)"}}) {
        ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "LangID",
                                               language));
        ASSERT_TRUE(StartLanguageManager());
        fs::remove_all(folder);
        std::ofstream(folder) << "a file where the log folder belongs";
        RecordingSink sink;
        CReaderSystemTest test(sink);
        {
            testing_support::FakeClock clock;
            test.Run(2);
        }
        fs::remove(folder);
        EXPECT_EQ(sink.messages, std::vector<std::string>{expected}) << language;
        EXPECT_FALSE(sink.lines.empty());
        EXPECT_EQ(test.GetReportPath(), logDir + "\\su_test.xml");
    }
}

// The result dialog: its text and its mark, one for a passed run and another for a failed one.
TEST_F(TestPageTest, TheResultDialogShowsItsMark) {
    t::UiTestDriver ui;
    for (const bool passed : {true, false}) {
        HICON shown = nullptr;
        std::string text;
        ui.OnNextDialog([&](CDialog& d) {
            text = d.GetDlgItemText(IDC_TEST_RESULT_TEXT);
            if (auto* icon = dynamic_cast<CStatic*>(d.GetDlgItem(IDC_TEST_RESULT_ICON))) shown = icon->GetIcon();
        });
        CTestResultDlg(passed).DoModal();
        EXPECT_EQ(text, passed ? "The test passed." : "The test found errors.");
        EXPECT_EQ(shown, TestResultIcon(passed));
    }
    EXPECT_NE(TestResultIcon(true), TestResultIcon(false));
}

// The result list's pictures: a distinct picture for passed, error, information and warning, none
// for the blank separator line.
TEST(TestResultPicturesTest, EachResultIconHasItsPictureAndTheBlankLineNone) {
    const t::UiTestDriver offscreen;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    CImageList pictures;
    ASSERT_TRUE(pictures.Create(TestResultPictures(), 16, RGB(255, 255, 255)));
    ASSERT_EQ(pictures.GetImageCount(), 6);
    auto painted = [&](int index) {
        const QImage* image = pictures.Image(index);
        if (image == nullptr) return 0;
        int count = 0;
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x) count += qAlpha(image->pixel(x, y)) != 0 ? 1 : 0;
        return count;
    };
    for (const int icon : {kIconPassed, kIconError, kIconInfo, kIconWarning}) EXPECT_GT(painted(icon), 12) << icon;
    EXPECT_EQ(painted(kIconBlank), 0);
    for (const int a : {kIconPassed, kIconError, kIconInfo, kIconWarning}) {
        for (const int b : {kIconPassed, kIconError, kIconInfo, kIconWarning}) {
            if (a < b) {
                EXPECT_NE(*pictures.Image(a), *pictures.Image(b)) << a << " " << b;
            }
        }
    }
}

}  // namespace
