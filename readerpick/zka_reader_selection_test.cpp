// The reader selection against the scripted CT-API library: which reader the service's answer
// yields, which status dialog (driven by control id) explains a failure, the link it opens, and
// the certificate-error dialog with the remembered values.
#include "readerpick/zka_reader_selection.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/beep.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/static_ctrl.h"
#include "readerpick/no_sig_mod_dlg.h"
#include "readerpick/zka_support_link.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;
using testing_support::FakeCtapi;

// The scripted answers begin with this declaration, the reader list as well as the answer for a
// single reader.
const std::string kDecl = CXmlFile::kDeclaration;

// The cases fill this by position, so the order of the fields matters: {3, 2, "Leser A", {"PCSC
// A"}} is platform 3, connected 2, a name and one PC/SC name, with the device left at its default.
struct ReaderSpec {
    int platform;
    // Only 2 counts as connected. The cases with 1 and 3 show that neither neighbouring value
    // makes a reader eligible or gets it named in the dialog.
    int connected;
    std::string name;
    // The first entry is the name handed out. An empty list makes the selection fall back to the
    // device name.
    std::vector<std::string> pcscNames;
    std::string device = "KVUSB_DEV";
};

// The value goes in as it stands, without XML escaping, so the reader name "A&B#1?x=y /z+" reaches
// the client with its raw ampersand.
std::string Child(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// The id serves as the ID attribute and as READER_TYPE, the value by which Serve ties a request to
// its reader. The platform number travels separately, as READER_PT_ID. Without PC/SC names the
// PCSC_READERS element is left out altogether rather than sent empty.
std::string ReaderXml(int id, const ReaderSpec& r) {
    std::string names;
    for (const std::string& name : r.pcscNames)
        names += "<PCSC_READER GROUP=\"SCard$DefaultReaders\" READER=\"" + name + "\"/>";
    return "<READER ID=\"" + std::to_string(id) + "\">" + Child("READER_TYPE", std::to_string(id)) +
           Child("READER_PT_ID", std::to_string(r.platform)) + Child("READER_NAME", r.name) +
           Child("CONNECTED", std::to_string(r.connected)) + Child("PCSC_DEV", r.device) +
           (names.empty() ? "" : "<PCSC_READERS>" + names + "</PCSC_READERS>") + "</READER>";
}

// What one status dialog showed.
struct Shown {
    int templateId = 0;
    std::string text;
    std::string linkText;
    std::string linkAddress;
    bool bold = false;
    bool picture = false;
};

// Replaces the three ways out of the process (CT-API library, program launcher, tone output) with
// recorders. A test scripts the service with Serve, announces each dialog with ExpectDialog before
// the call that raises it, and afterwards checks shown_, opened_ and tones_.
class ZkaReaderSelectionTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // Each of these setters returns the value it replaces, which is kept so that TearDown can
        // put it back for tests that follow in the same process.
        previousLibrary_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        // Reports success without starting anything, so a clicked link leaves its command line in
        // opened_ and no browser appears.
        previousLauncher_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv);
            return true;
        });
        previousSink_ = platform::SetToneSink([this](DWORD f, DWORD d) { tones_.emplace_back(f, d); });
    }
    void TearDown() override {
        // The launcher and the tone sink capture this fixture, so they must be gone before it is
        // destroyed.
        platform::SetToneSink(previousSink_);
        platform::SetShellLauncher(previousLauncher_);
        CPcScReaderMgr::SetLibraryName(previousLibrary_);
    }

    // The service lists the readers with ids 1, 2, ... and answers each one's own request.
    void Serve(const std::vector<ReaderSpec>& readers) {
        // The answers come in two steps: the general list carries bare ids only, and the details
        // of a reader come with the request that names its READER_TYPE. An empty vector gives a
        // valid list without readers.
        std::string list = kDecl + "<CONNECTED_READERS PNP=\"7\">";
        int id = 0;
        for (const ReaderSpec& r : readers) {
            ++id;
            list += "<READER ID=\"" + std::to_string(id) + "\"/>";
            fake_.InfoFor(
                "GET_CONNECTED_READERS", Child("READER_TYPE", std::to_string(id)), 0,
                kDecl + "<CONNECTED_READERS PNP=\"7\">" + ReaderXml(id, r) + "</CONNECTED_READERS>");
        }
        // Registered after the loop because the list is complete only then.
        fake_.Info("GET_CONNECTED_READERS", 0, list + "</CONNECTED_READERS>");
    }

    // The next status dialog is read and closed with OK (after a click on its link, if asked).
    void ExpectDialog(bool clickLink = false) {
        // The handler has to be in place beforehand, since a modal dialog does not return to the
        // test until something closes it. All values are read while the dialog is still open.
        driver_.OnNextDialog([this, clickLink](CDialog& d) {
            Shown s;
            s.templateId = d.GetTemplateId();
            s.text = d.GetDlgItemText(CNoSigModDlg::IDC_STATUS_TEXT);
            s.linkText = d.GetDlgItemText(CNoSigModDlg::IDC_LINK);
            // The cast to a reference throws std::bad_cast if a dialog of another class turns up,
            // so a wrong dialog cannot pass unnoticed.
            s.linkAddress = dynamic_cast<CNoSigModDlg&>(d).m_strLinkAddress;
            s.bold = d.GetDlgItem(CNoSigModDlg::IDC_STATUS_TEXT)->GetWidget()->font().bold();
            // A missing control or one of another class gives null here, and picture then stays
            // false.
            auto* picture = dynamic_cast<CStatic*>(d.GetDlgItem(CNoSigModDlg::IDC_PICTURE));
            s.picture = picture != nullptr && picture->GetBitmap() != nullptr;
            // The link comes before OK, because OK ends the dialog.
            if (clickLink) {
                EXPECT_TRUE(Click(d, CNoSigModDlg::IDC_LINK));
            }
            const std::string path = KeepScreenshot();
            if (!path.empty()) platform::ui::testing::SaveScreenshot(d, path);
            EXPECT_TRUE(Click(d, IDOK));
            shown_.push_back(s);
        });
    }
    // Takes the path and empties it in one step, so one request saves one dialog and later dialogs
    // are not written over the same picture.
    std::string KeepScreenshot() { return std::exchange(screenshot_, std::string()); }

    // Expected links start with the built-in default, so they hold only while the server setting
    // is absent or empty.
    static std::string Server() { return CZkaSupportLink::kDefaultServer; }

    testing_support::FakeClock clock_;
    FakeCtapi fake_;
    UiTestDriver driver_;
    std::vector<Shown> shown_;
    // One entry for each launch, holding the opener followed by the address.
    std::vector<std::vector<std::string>> opened_;
    std::vector<std::pair<DWORD, DWORD>> tones_;
    std::string screenshot_;
    std::string previousLibrary_;
    platform::ShellLauncher previousLauncher_;
    platform::ToneSink previousSink_;
};

// Runs a table of reader lists through GetZkaReader. Platforms 2, 5 and 6 with connected 2 are
// chosen in list order; otherwise the dialog names the last connected reader of another platform,
// or says that there is none.
TEST_F(ZkaReaderSelectionTest, TheFirstConnectedSignatureReaderIsChosenElseTheDialogSaysWhy) {
    // Ends in "?rt=" so that a case adds just the platform number and the encoded name:
    // "3&rn=Leser%20A" for platform 3 and "Leser A".
    const std::string validPage = Server() + "/zkacheck/zka_no_valid_reader.php?rt=";
    const std::string noReaderPage = Server() + "/zkacheck/zka_no_reader.php";
    struct Case {
        const char* what;
        std::vector<ReaderSpec> readers;
        int result;
        std::string name;  // the name handed out
        int mode;          // -1: no dialog
        std::string text;
        std::string link;
    } cases[] = {
        {"a platform-3 reader is passed over for the platform-5 reader after it",
         {{3, 2, "Leser A", {"PCSC A"}}, {5, 2, "Leser B", {"PCSC B 0", "PCSC B 1"}}},
         1,
         "PCSC B 0",
         -1,
         "",
         ""},
        {"the first suitable reader wins over later ones",
         {{2, 2, "Leser X", {"PCSC X"}}, {6, 2, "Leser Y", {"PCSC Y"}}},
         1,
         "PCSC X",
         -1,
         "",
         ""},
        {"platforms 2 and 6 qualify too", {{6, 2, "Leser Y", {"PCSC Y"}}}, 1, "PCSC Y", -1, "", ""},
        {"without PC/SC names the device name is handed out",
         {{2, 2, "Leser D", {}, "\\\\.\\KVUSB0"}},
         1,
         "\\\\.\\KVUSB0",
         -1,
         "",
         ""},
        {"only a platform-3 reader: mode 1 names it",
         {{3, 2, "Leser A", {"PCSC A"}}},
         0,
         "",
         1,
         "Der Leser <Leser A> kann nicht verwendet werden!",
         validPage + "3&rn=Leser%20A"},
        {"the last unsuitable connected reader is the one named",
         {{3, 2, "Leser A", {}}, {4, 2, "Leser B", {}}, {1, 1, "Leser C", {}}},
         0,
         "",
         1,
         "Der Leser <Leser B> kann nicht verwendet werden!",
         validPage + "4&rn=Leser%20B"},
        {"a name that holds query characters stays one value of the link",
         {{1, 2, "A&B#1?x=y /z+", {}}},
         0,
         "",
         1,
         "Der Leser <A&B#1?x=y /z+> kann nicht verwendet werden!",
         validPage + "1&rn=A%26B%231%3Fx%3Dy%20%2Fz%2B"},
        {"no reader at all: mode 0", {}, 0, "", 0, "Kein Leser gefunden!", noReaderPage},
        {"a pre-connected platform-2 reader is neither chosen nor named",
         {{2, 1, "Leser P", {"PCSC P"}}},
         0,
         "",
         0,
         "Kein Leser gefunden!",
         noReaderPage},
        {"connected means exactly the value 2",
         {{2, 3, "Leser Q", {"PCSC Q"}}},
         0,
         "",
         0,
         "Kein Leser gefunden!",
         noReaderPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the answers of the previous case, whose reader ids start at 1 as well and would
        // otherwise mix with the new ones.
        fake_.Reset();
        Serve(c.readers);
        shown_.clear();
        // The mode number itself is not compared with the dialog. Modes 0 and 1 are told apart by
        // text and link, and -1 means that a dialog would be an unexpected one.
        if (c.mode >= 0) ExpectDialog();
        char name[CZkaReaderSelection::kReaderNameSize];
        // Filled without a terminator, so the empty name expected on failure can only come from
        // the selection writing it.
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(CZkaReaderSelection::GetZkaReader("2.1.0.3", name), c.result);
        EXPECT_EQ(std::string(name), c.name);
        if (c.mode < 0) {
            EXPECT_TRUE(shown_.empty());
            continue;
        }
        // Stops the test here if no dialog came, because the lines below index the first entry.
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0].templateId, CNoSigModDlg::IDD);
        EXPECT_EQ(shown_[0].text, c.text);
        EXPECT_TRUE(shown_[0].bold);
        EXPECT_TRUE(shown_[0].picture);
        EXPECT_EQ(shown_[0].linkText, "Weiter Infos zu kompatiblen Lesern");
        EXPECT_EQ(shown_[0].linkAddress, c.link);
    }
    EXPECT_EQ(driver_.UnexpectedDialogs(), 0);
    // The dialogs were closed without a click on the link, so showing one must not open its page
    // by itself.
    EXPECT_TRUE(opened_.empty());
}

// Separates two kinds of failure: a service that gives no usable answer is reported as "no
// reader", while an error inside the selection gives 0 and an empty name silently.
TEST_F(ZkaReaderSelectionTest, AFailingRequestEndsInModeZeroAndAFailureInsideInNoDialogAtAll) {
    fake_.Info("GET_CONNECTED_READERS", 1, "");
    ExpectDialog();
    // The old content shows that a failed call clears the buffer instead of leaving an earlier
    // reader's name in it.
    char name[CZkaReaderSelection::kReaderNameSize] = "old";
    EXPECT_EQ(CZkaReaderSelection::GetZkaReader("1.0", name), 0);
    EXPECT_STREQ(name, "");

    fake_.Reset();
    fake_.Throw("CT_info", 1);  // the client catches it: the same as no answer
    ExpectDialog();
    EXPECT_EQ(CZkaReaderSelection::GetZkaReader("1.0", name), 0);
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0].text, "Kein Leser gefunden!");
    EXPECT_EQ(shown_[1].text, "Kein Leser gefunden!");

    // A name that would not fit the caller's buffer raises inside: 0, an empty name, no dialog.
    fake_.Reset();
    // As many characters as the buffer has bytes leave no room for the terminating null, so this
    // is the shortest name that is refused.
    Serve({{2, 2, "Lang", {std::string(CZkaReaderSelection::kReaderNameSize, 'n')}}});
    EXPECT_EQ(CZkaReaderSelection::GetZkaReader("1.0", name), 0);
    EXPECT_STREQ(name, "");
    fake_.Reset();
    // One character less fills the buffer exactly, terminator included, and is accepted.
    Serve({{2, 2, "Passt", {std::string(CZkaReaderSelection::kReaderNameSize - 1, 'n')}}});
    EXPECT_EQ(CZkaReaderSelection::GetZkaReader("1.0", name), 1);
    EXPECT_EQ(std::string(name).size(), CZkaReaderSelection::kReaderNameSize - 1);

    // Still the two dialogs from the failing requests: neither the name that was too long nor the
    // one that fitted added another.
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_EQ(driver_.UnexpectedDialogs(), 0);
}

// ShowLoadCertErrDlg takes no arguments and works from what the last GetZkaReader call left
// behind, so the order of the calls is what this test is about.
TEST_F(ZkaReaderSelectionTest, TheCertificateErrorDialogUsesTheRememberedValuesAndItsLinkOpensThePage) {
    Serve({{5, 2, "Leser B", {"PCSC B"}}});
    char name[CZkaReaderSelection::kReaderNameSize];
    ASSERT_EQ(CZkaReaderSelection::GetZkaReader("2.1.0.3", name), 1);
    const auto remembered = CZkaReaderSelection::GetRemembered();
    EXPECT_EQ(remembered.callerVersion, "2.1.0.3");
    // The display name is remembered, not the PC/SC name "PCSC B" that the caller receives.
    EXPECT_EQ(remembered.readerName, "Leser B");
    EXPECT_EQ(remembered.moduleVersion, "");

    ExpectDialog(true);
    EXPECT_EQ(CZkaReaderSelection::ShowLoadCertErrDlg(), 1);
    ASSERT_EQ(shown_.size(), 1u);
    // Here rt is 8 although the reader's platform is 5, and it stays 8 below when no reader is
    // remembered, so it does not come from the reader. The module version is empty, which leaves
    // "vermod=" without a value.
    const std::string page =
        Server() + "/zkacheck/zka_check_module.php?rt=8&rn=Leser%20B&verdll=2.1.0.3&vermod=";
    EXPECT_EQ(shown_[0].text, "Fehler beim Laden des Zertifikats mit dem Leser <Leser B>.");
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the
    // "fe" of the word would become part of the character code.
    EXPECT_EQ(shown_[0].linkText,
              "Pr\xfc"
              "fe Modulversionen Online");
    EXPECT_EQ(shown_[0].linkAddress, page);
    // Exactly one tone, of 1000 Hz for 200 ms, accompanies the dialog; the successful selection
    // before it makes none.
    EXPECT_EQ(tones_, (std::vector<std::pair<DWORD, DWORD>>{{1000, 200}}));
    EXPECT_EQ(opened_, (std::vector<std::vector<std::string>>{{platform::kDesktopOpener, page}}));

    // A call that finds no reader forgets the reader but keeps the new caller version.
    fake_.Reset();
    Serve({});
    // Two dialogs follow, one from the selection that finds no reader and one from the certificate
    // error, so the latter is the third entry in shown_.
    ExpectDialog();
    CZkaReaderSelection::GetZkaReader(nullptr, name);
    ExpectDialog();
    CZkaReaderSelection::ShowLoadCertErrDlg();
    ASSERT_EQ(shown_.size(), 3u);
    EXPECT_EQ(shown_[2].text, "Fehler beim Laden des Zertifikats mit dem Leser <>.");
    EXPECT_EQ(shown_[2].linkAddress, Server() + "/zkacheck/zka_check_module.php?rt=8&rn=&verdll=&vermod=");
}

TEST_F(ZkaReaderSelectionTest, ModuleModesNameTheReaderAndVersionsAndTheServerIsASetting) {
    // The setting ends in a slash on purpose: the expected links have a single slash before
    // "zkacheck", so the final one must be trimmed.
    ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey,
                                           CZkaSupportLink::kServerValue, "https://zka.example.org/"));
    CPcScReaderObj reader;
    reader.m_nModelClass = 6;
    // The angle brackets show both treatments of a name: the text prints them as they are, while
    // the link carries them as %3C and %3E.
    reader.m_strReaderName = "Leser <1>";
    struct Case {
        int mode;
        std::string text;
        std::string linkText;
        std::string link;
    } cases[] = {
        {CNoSigModDlg::eNoModule,
         "Der Leser <Leser <1>> kann verwendet werden, es ist aber kein ZKA Modul geladen!",
         "Informationen zum Laden des ZKA Signatur Modul",
         "https://zka.example.org/zkacheck/zka_no_module.php?rt=6&rn=Leser%20%3C1%3E"},
        {CNoSigModDlg::eModuleOld,
         "Der Leser <Leser <1>> kann verwendet werden, das ZKA Modul muss aber zuerst aktualisiert werden!",
         "Informationen zum Aktualisieren des ZKA Signatur Modul",
         "https://zka.example.org/zkacheck/zka_module_old.php?rt=6&rn=Leser%20%3C1%3E&verdll=2.1%20SP%201"
         "&vermod=1.8.0.5&vermodmin=1.8.0.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The dialog is built directly, without a selection, so its reader and versions are set by
        // hand. It holds only a pointer to the reader, which therefore lives outside the loop.
        CNoSigModDlg dialog(c.mode);
        dialog.m_pReader = &reader;
        // All three versions are set in both modes, yet only the eModuleOld link carries them; the
        // eNoModule link ends after the reader name.
        dialog.m_strVersionDll = "2.1 SP 1";
        dialog.m_strVersionModule = "1.8.0.5";
        dialog.m_strVersionModuleMin = "1.8.0.6";
        shown_.clear();
        // The look of the module-update dialog, for whoever wants to see it.
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR");
            folder && c.mode == CNoSigModDlg::eModuleOld)
            screenshot_ = std::string(folder) + "/readerpick_mode3.png";
        ExpectDialog(true);
        EXPECT_EQ(dialog.DoModal(), IDOK);
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0].text, c.text);
        EXPECT_EQ(shown_[0].linkText, c.linkText);
        EXPECT_EQ(shown_[0].linkAddress, c.link);
        ASSERT_FALSE(opened_.empty());
        // opened_ is not cleared between the cases, so the newest launch is the one to compare.
        EXPECT_EQ(opened_.back().back(), c.link);
    }
}

TEST_F(ZkaReaderSelectionTest, WithoutADesktopTheDialogIsLeftOutAndTheCallerLivesOn) {
    // Only a process that has not started its user interface yet can show this.
    if (QApplication::instance() != nullptr) GTEST_SKIP() << "the user interface already runs";
    testing_support::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    testing_support::ScopedEnv display("DISPLAY", nullptr);
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // With a desktop this platform-3 reader would bring up the mode 1 dialog, so a missing dialog
    // here is due to the missing display alone.
    Serve({{3, 2, "Leser A", {}}});
    char name[CZkaReaderSelection::kReaderNameSize];
    EXPECT_EQ(CZkaReaderSelection::GetZkaReader("1.0", name), 0);
    // The result is 1 just as when the dialog is shown, so the caller cannot tell from it whether
    // the user saw anything.
    EXPECT_EQ(CZkaReaderSelection::ShowLoadCertErrDlg(), 1);
    EXPECT_TRUE(driver_.DialogsShown().empty());
    // The selection must not have created an application object of its own while trying to show
    // the dialog.
    EXPECT_EQ(QApplication::instance(), nullptr);
}

TEST(ZkaReaderRuleTest, TheModuleVersionCheckPassesAtOrAboveTheMinimum) {
    EXPECT_TRUE(CZkaReaderSelection::IsModuleVersionSufficient("", CZkaReaderSelection::kMinModuleVersion));
    EXPECT_TRUE(CZkaReaderSelection::IsModuleVersionSufficient("1.8.0.6", "1.8.0.6"));
    // The second field decides: 9 is above 8, so the lower last field, 0 against 6, no longer
    // matters.
    EXPECT_TRUE(CZkaReaderSelection::IsModuleVersionSufficient("1.9.0.0", "1.8.0.6"));
    EXPECT_FALSE(CZkaReaderSelection::IsModuleVersionSufficient("1.8.0.5", "1.8.0.6"));
    EXPECT_FALSE(CZkaReaderSelection::IsModuleVersionSufficient("", "1.8.0.6"));
}

}  // namespace
