// The test page over crafted answers of the PC/SC service (a scripted CT-API library): the reader
// list's warning about a module store from before May 2007, once per page; the result dialog's mark.
#include "devcenter/test/prop_page_test.h"

#include <gtest/gtest.h>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/image_list.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/ui_application.h"
#include "testing/fake_ctapi.h"
#include "testing/language_files.h"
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
