// The library as the signature API uses it: loaded by its Windows name through the platform's
// loader, its two exports found by name, the CT-API library bound by its own name ("ctcore32.dll",
// here the scripted library placed in System32 of the root). The library's dialogs come to the
// test's dialog driver, since the library and the test share the one facade of the process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/data/xml_file.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui_application.h"
#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using GetZkaReaderFn = int (*)(const char*, char*, char*);
using ShowLoadCertErrDlgFn = int (*)();

// The texts of a dialog as the user sees them: its title and the texts of its labels.
std::vector<std::string> TextsOf(CDialog& dialog) {
    std::vector<std::string> texts{dialog.GetWindowText()};
    for (QLabel* label : dialog.GetWidget()->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts.push_back(label->text().toLatin1().toStdString());
    return texts;
}

class ReaderpickExportsTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The library binds "ctcore32.dll"; the scripted library stands in for it in System32.
        auto system32 = platform::MapWindowsPath(std::string(platform::kSystemFolder));
        ASSERT_TRUE(system32);
        std::filesystem::create_directories(*system32);
        char self[4096] = {};
        ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
        const auto bin = std::filesystem::path(self).parent_path();
        std::filesystem::copy_file(bin / platform::LibraryFileName("fakectapi.dll"),
                                   *system32 / platform::LibraryFileName("ctcore32.dll"));
        fake_.emplace("ctcore32.dll");
        platform::ui::EnsureUiApplication();
        library_ = platform::Library("readerpick.dll");
        ASSERT_TRUE(library_.IsLoaded());
        getZkaReader_ = library_.Symbol<GetZkaReaderFn>("GetZkaReader");
        showLoadCertErrDlg_ = library_.Symbol<ShowLoadCertErrDlgFn>("ShowLoadCertErrDlg");
        ASSERT_NE(getZkaReader_, nullptr);
        ASSERT_NE(showLoadCertErrDlg_, nullptr);
    }

    void ServeOne(const std::string& reader) {
        const std::string decl = CXmlFile::kDeclaration;
        fake_->Info("GET_CONNECTED_READERS", 0,
                    decl + "<CONNECTED_READERS PNP=\"1\"><READER ID=\"1\"/></CONNECTED_READERS>");
        fake_->InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>1</READER_TYPE>", 0,
                       decl + "<CONNECTED_READERS PNP=\"1\">" + reader + "</CONNECTED_READERS>");
    }

    // Offscreen drawing; the library's dialogs come to its scripts, as the facade is the same one.
    platform::ui::testing::UiTestDriver driver_;

    // The next dialog: its texts kept in dialogs_, then accepted.
    void AcceptNextDialog() {
        driver_.OnNextDialog([this](CDialog& dialog) {
            dialogs_.push_back(TextsOf(dialog));
            dialog.EndDialog(IDOK);
        });
    }
    std::vector<std::vector<std::string>> dialogs_;
    std::optional<testing_support::FakeCtapi> fake_;
    platform::Library library_;
    GetZkaReaderFn getZkaReader_ = nullptr;
    ShowLoadCertErrDlgFn showLoadCertErrDlg_ = nullptr;
};

TEST_F(ReaderpickExportsTest, TheExportsChooseTheReaderAndShowTheCertificateErrorWithIt) {
    ServeOne(
        "<READER ID=\"1\"><READER_TYPE>1</READER_TYPE><READER_PT_ID>5</READER_PT_ID>"
        "<READER_NAME>Leser B</READER_NAME><CONNECTED>2</CONNECTED><PCSC_DEV>DEV</PCSC_DEV>"
        "<PCSC_READERS><PCSC_READER GROUP=\"G\" READER=\"PCSC B\"/></PCSC_READERS></READER>");
    char name[1024];
    char third[8] = "keep";
    EXPECT_EQ(getZkaReader_("2.1.0.3", name, third), 1);
    EXPECT_STREQ(name, "PCSC B");
    EXPECT_STREQ(third, "keep");
    EXPECT_TRUE(driver_.DialogsShown().empty());
    const std::string log = fake_->LogText();
    EXPECT_NE(log.find("GET_CONNECTED_READERS"), std::string::npos);

    AcceptNextDialog();
    EXPECT_EQ(showLoadCertErrDlg_(), 1);
    ASSERT_EQ(dialogs_.size(), 1u);
    const auto& texts = dialogs_[0];
    EXPECT_EQ(texts.front(), "VARNOX - Kavira ZKA Signatur Modul");
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "Fehler beim Laden des Zertifikats mit dem Leser <Leser B>."),
        texts.end());

    // No answer from the service: the no-reader dialog, and 0.
    fake_->Reset();
    fake_->Info("GET_CONNECTED_READERS", 1, "");
    AcceptNextDialog();
    EXPECT_EQ(getZkaReader_("2.1.0.3", name, third), 0);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(dialogs_.size(), 2u);
    EXPECT_NE(std::find(dialogs_[1].begin(), dialogs_[1].end(), "Kein Leser gefunden!"), dialogs_[1].end());
    // A missing name buffer is refused without a dialog.
    EXPECT_EQ(getZkaReader_("2.1.0.3", nullptr, nullptr), 0);
    EXPECT_EQ(driver_.DialogsShown().size(), 2u);
    EXPECT_EQ(driver_.UnexpectedDialogs(), 0);
}

}  // namespace
