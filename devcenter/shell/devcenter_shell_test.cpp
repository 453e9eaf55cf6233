#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "devcenter/pictures/program_icon.h"
#include "program_icon_xpm.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/shell/command_line.h"
#include "devcenter/shell/fixed_usb_port_dlg.h"
#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/java_archive_copy.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/shell/main_wnd_mode_c0.h"
#include "devcenter/shell/run_mutex.h"
#include "devcenter/shell/tfi_install_dlg.h"
#include "devcenter/shell/trf_file_ext_prop_dlg.h"
#include "devcenter/shell/trf_file_prop_dlg.h"
#include "devcenter/pages/prop_page_pv.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/software/self_replacement.h"
#include "common/data/file_exception.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/modstore/module_store_info_file.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/crypt/code_signature.h"
#include "common/data/file_access.h"
#include "platform/base/error.h"
#include "platform/ui/ui_application.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/client/processes/elevated_start.h"
#include "platform/client/processes/shell_open.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/button.h"
#include "platform/ui/message_box.h"
#include "platform/ui/report_ctrl.h"
#include "testing/language_files.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/child_process.h"
#include "testing/one_entry_attributes.h"
#include "testing/simulated_user.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/ui/window_titles_shown.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;
using registry_values::Root;

constexpr const char* kProductKey = CEditionDataMgr::kProductKey;
constexpr const char* kControlCenterKey = CEditionDataMgr::kControlCenterKey;

TEST(DevCenterCommandLineTest, OptionsAreWholeWordsTriedInTheTablesOrder) {
    struct Case {
        const char* line;
        const char* option;
    };
    const Case cases[] = {
        {"", ""},
        {"/CH /PNP", "/CH"},
        {"/trf \"C:\\ch\\x.vrnx\"", "/TRF"},  // a file under a folder "ch" is no calling home
        {"/TRF \"C:/ch/x.vrnx\"", "/TRF"},
        {"/TRF \"C:\\a b\\/TEST\\x.vrnx\" /PORT 3", "/TRF"},  // quoted: one word, whatever it holds
        {"\"C:\\TEST\\/A0\"", ""},
        {"/TRFAUTO \"C:\\x.vrnx\"", "/TRFAUTO"},
        {"/TRFPROP x /TRF", "/TRFPROP"},
        {"/FIRMUPDATE \"C:\\fw.vrnx\" /PORT 3 /NOUI /FU", "/FIRMUPDATE"},
        {"/V1 /A0", "/A0"},  // the table's order, not the line's
        {"/MS -o out.bin", "/MS"},
        {"/TESTING", ""},
        {"/zka", "/ZKA"},
    };
    for (const Case& c : cases) EXPECT_EQ(DispatchedOption(SplitIntoWords(c.line)), c.option) << c.line;
    const CDevCenterCommandLine line(SplitIntoWords("/TRF \"C:\\My Files\\a.vrnx\" /PORT 60"));
    EXPECT_EQ(line.ValueOf("/trf"), "C:\\My Files\\a.vrnx");
    EXPECT_EQ(line.GetPort(), 60);
    EXPECT_EQ(CDevCenterCommandLine({"/TRF", "/PORT"}).GetPort(), 1);
    const std::vector<std::string> words{"/TRF", "C:\\a b\\", "say \"hi\"", "", "x"};
    EXPECT_EQ(SplitIntoWords(JoinCommandLine(words)), words);
}

class DevCenterTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root())));
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "LangID", "EN"));
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "InstallDir", "C:\\Program Files\\Kavira"));
        // The notices that every normal start shows are silenced unless a test asks for them.
        Silence("DlgInfoDisplayContrast");
        Silence("DlgInfoUsbDriverNotInstalled");
        // The service runs as an application here: no offer to install it.
        registry_values::WriteDword(Root::Machine, kProductKey, "RunServiceApp", 1);
        // The texts of this root, also for tests that show a dialog without a start: the manager
        // is process-wide, and ctest runs each test in a process of its own.
        ASSERT_TRUE(StartLanguageManager());
    }
    static void Silence(const char* value) { registry_values::WriteDword(Root::User, kNoticeKey, value, 0); }
    // A trust anchor in the root and a signer that counts as this device manager's own (and, when
    // asked, a second signer of the same anchor).
    void TrustTestSigner(std::vector<std::uint8_t>& trusted, std::vector<std::uint8_t>* other = nullptr) {
        const auto anchor = platform::MakeCodeSigningAnchor();
        ASSERT_EQ(platform::WriteTrustAnchor(anchor.publicKey), ERROR_SUCCESS);
        trusted = platform::MakeSignerCredentials(anchor.secret, {{1}, "Kavira device manager", "root"});
        if (other) *other = platform::MakeSignerCredentials(anchor.secret, {{2}, "Someone else", "root"});
        const auto self = root() / "self";
        std::ofstream(self) << "device manager";
        std::string why;
        ASSERT_TRUE(platform::SignProgramFile(trusted, self.string(), why)) << why;
        SetTrustedSignerProgramPath(self.string());
    }

    int Run(const std::string& line) {
        CKaviraStatusMonitorApp app;
        return app.RunWithCommandLine(line);
    }
    static void Keep(CDialog& dialog, const std::string& name) {
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/" + name + ".png");
    }
    // Starts with the line and checks the main window's tabs, their pages' template ids and the
    // active page; keeps its picture.
    void ExpectPages(const std::string& line, const std::vector<std::string>& tabs, const std::vector<int>& templates,
                     int active, const std::string& shot) {
        std::vector<std::string> shown;
        std::vector<int> shownTemplates;
        int shownActive = -1;
        ui_.OnNextDialog([&](CDialog& d) {
            auto& window = dynamic_cast<CKaviraStatusMonitorDlg&>(d);
            CTabCtrl* tabControl = window.GetSheet().GetTabControl();
            for (int i = 0; i < tabControl->GetItemCount(); ++i) shown.push_back(tabControl->GetItemText(i));
            shownActive = window.GetSheet().GetActiveIndex();
            // The sheet grows to its largest page: a page larger than the window's page area is cut off.
            for (int i = 0; i < window.GetSheet().GetPageCount(); ++i) {
                const DialogTemplate& page = window.GetSheet().GetPage(i)->GetTemplate();
                shownTemplates.push_back(page.id);
                EXPECT_LE(page.cx, kPageCx) << tabControl->GetItemText(i);
                EXPECT_LE(page.cy, kPageCy) << tabControl->GetItemText(i);
            }
            Keep(d, shot);
            EXPECT_TRUE(Click(d, IDOK));
        });
        EXPECT_EQ(Run(line), 0) << line;
        EXPECT_EQ(shown, tabs) << line;
        EXPECT_EQ(shownTemplates, templates) << line;
        EXPECT_EQ(shownActive, active) << line;
    }

    UiTestDriver ui_;
};

// The menu entry's icon is the program's own: the entry names it, and the icon theme's pictures of
// that name are the program's icon in each of its sizes, transparent where it is.
TEST_F(DevCenterTest, TheMenuEntryNamesTheProgramsIconInTheIconTheme) {
    std::ifstream entry(KAVIRA_DESKTOP_ENTRY);
    const std::string text{std::istreambuf_iterator<char>(entry), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("\nIcon=kavira-devcenter\n"), std::string::npos) << text;
    const struct {
        int size;
        const char* const* xpm;
    } icons[] = {{16, kProgramIcon16}, {32, kProgramIcon32}};
    for (const auto& icon : icons) {
        const std::string side = std::to_string(icon.size);
        const std::string path = std::string(KAVIRA_ICON_THEME_DIR) + "/" + side + "x" + side + "/apps/kavira-devcenter.png";
        QImage png;
        ASSERT_TRUE(png.load(QString::fromStdString(path), "PNG")) << path;
        EXPECT_EQ(png.size(), QSize(icon.size, icon.size)) << path;
        EXPECT_TRUE(png.convertToFormat(QImage::Format_ARGB32) == QImage(icon.xpm).convertToFormat(QImage::Format_ARGB32))
            << path;
    }
}

// The launcher's manual page tells the options as the program takes them: those it offers (in the
// parentheses of "with the options given") each show something, and those it says end at once show
// nothing.
TEST_F(DevCenterTest, TheManualPageTellsTheOptionsAsTheProgramTakesThem) {
    std::ifstream file(KAVIRA_DEVCENTER_MANUAL_PAGE);
    const std::string page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(page.empty()) << KAVIRA_DEVCENTER_MANUAL_PAGE;
    // The options of a part of the page (bold "/X"), each with its file argument when the page gives one.
    auto options = [](const std::string& text) {
        std::vector<std::string> found;
        for (std::size_t at = 0; (at = text.find("\\fB/", at)) != std::string::npos;) {
            const std::size_t end = text.find("\\fR", at);
            std::string option = text.substr(at + 3, end - at - 3);
            if (text.compare(end + 3, 4, " \\fI") == 0) option += " \"C:\\missing.vrnx\"";
            found.push_back(option);
            at = end;
        }
        return found;
    };
    const std::size_t offered = page.find("with the options\ngiven (");
    ASSERT_NE(offered, std::string::npos) << page;
    const auto runs = options(page.substr(offered, page.find(')', offered) - offered));
    const std::size_t sentence = page.rfind(". ", page.find("end the program at once"));
    ASSERT_NE(sentence, std::string::npos) << page;
    const auto endAtOnce = options(page.substr(sentence, page.find("at once", sentence) - sentence));
    ASSERT_FALSE(runs.empty());
    ASSERT_FALSE(endAtOnce.empty());
    for (const auto& [list, shows] : {std::pair{runs, true}, std::pair{endAtOnce, false}}) {
        for (const std::string& line : list) {
            UiTestDriver ui;
            ui.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
            Run(line);
            EXPECT_EQ(!ui.MessageBoxes().empty() || !ui.DialogsShown().empty(), shows) << line;
        }
    }
}

TEST_F(DevCenterTest, EachOptionRunsItsJobWithItsModeAndExitCode) {
    struct Case {
        const char* line;
        int mode;
        int exitCode;
        int boxes;   // message boxes shown
        int window;  // the template of the one window that opened; 0: none
    };
    const Case cases[] = {
        {"/SCSVR", kModeNormal, 0, 0, 0},
        {"/TEST", kModeNormal, 0, 0, 0},
        {"/TRFREG /S", kModeNormal, 0, 0, 0},
        {"/TRFREG", kModeNormal, 0, 1, 0},
        {"/CH /PNP", kModeNormal, 0, 0, 0},  // no service to ask for the readers: nothing shown
        {"/FU", kModeNormal, 0, 0, IDD_FIXED_USB_PORT},
        {"/TRFPROP \"C:\\x.vrnx\"", kModeCommand, 0, 1, 0},                // no such file: a box, no window
        {"/TRF \"C:\\ch\\x.vrnx\"", kModeCommand, kErrTrfOpenFile, 1, 0},  // no such file
        {"/TRFAUTO \"C:\\x.vrnx\"", kModeCommand, kErrTrfOpenFile, 1, 0},  // no such file
        {"/FIRMUPDATE \"C:\\fw.vrnx\" /PORT 60", kModeCommand, 10341, 0, 0},  // no reader on that port
        {"/FIRMUPDATE \"C:\\fw.vrnx\" /NOADMIN", kModeNormal, 1015, 0, 0},    // no service to ask
        {"/ZKA", kModeNormal, 0, 0, 0},  // no Java home named: nothing to do, nothing said
        {"/MS -h", kModeNormal, 0, 1, 0},
        {"/MS -o C:\\ms.bin -s 0", kModeNormal, 0, 1, IDD_CREATE_MOD_STORE_INFO},  // asks, then tells
        {"", kModeNormal, 0, 0, IDD_KAVIRA_STATUS_MONITOR},
        {"/A0", kModeAbout, 0, 0, IDD_KAVIRA_STATUS_MONITOR},
        {"/C1", kModeAfterSelfReplacement, 0, 0, IDD_KAVIRA_STATUS_MONITOR},
        {"/V0", kModeUpdateCheck, 0, 0, IDD_KAVIRA_STATUS_MONITOR},
        {"\"C:\\TEST\\/CH\"", kModeNormal, 0, 0, IDD_KAVIRA_STATUS_MONITOR},
    };
    for (const Case& c : cases) {
        UiTestDriver ui;
        if (c.window) ui.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run(c.line), c.exitCode) << c.line;
        EXPECT_EQ(ApplicationMode, c.mode) << c.line;
        EXPECT_EQ(static_cast<int>(ui.MessageBoxes().size()), c.boxes) << c.line;
        EXPECT_EQ(ui.DialogsShown(), c.window ? std::vector<int>{c.window} : std::vector<int>{}) << c.line;
    }
    // The file type names this program for its verbs.
    std::string open;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "VRNX_FILE\\shell\\open\\command", 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[512] = {};
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_STREQ(text, "\"C:\\Program Files\\Kavira\\devcenter.exe\" /TRF \"%1\"");
}

TEST_F(DevCenterTest, TransferFileAutoInstallsASoftwarePackageFromItsInstallDialog) {
    namespace fs = std::filesystem;
    std::vector<std::uint8_t> trusted, other;
    ASSERT_NO_FATAL_FAILURE(TrustTestSigner(trusted, &other));
    std::string why;
    fs::create_directories(root() / "c" / "Program Files" / "Kavira");
    fs::create_directories(root() / "c" / "in");
    auto package = [&](const std::string& script, const std::vector<std::uint8_t>& signer) {
        std::ofstream(root() / "c" / "in" / "p.vrnx", std::ios::binary | std::ios::trunc)
            << BuildTransferImage({{"setup.tfi", script}, {"version.txt", "1.2.4"}});
        EXPECT_TRUE(platform::SignProgramFile(signer, (root() / "c" / "in" / "p.vrnx").string(), why)) << why;
    };
    const fs::path installed = root() / "c" / "Program Files" / "Kavira" / "comp" / "version.txt";
    struct Case {
        const char* script;
        bool trustedSigner;
        int exitCode;
        bool installs;
    } cases[] = {
        {"EXTRACT version.txt, <KVINSTDIR>\\comp\n", true, 0, true},
        {"EXTRACT version.txt, <KVINSTDIR>\\..\\comp\n", true, kErrTfiPathOutside, false},
        {"EXTRACT version.txt, <KVINSTDIR>\\comp\n", false, kErrTfiPackageRefused, false},
    };
    // "/TRFAUTO" of a software package runs its script from the install dialog's Start as "/TRF" does;
    // the installation tells its failure itself.
    for (const Case& c : cases) {
        fs::remove_all(installed.parent_path());
        package(c.script, c.trustedSigner ? trusted : other);
        UiTestDriver ui;
        ui.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run("/TRFAUTO \"C:\\in\\p.vrnx\" /PORT 3"), 0) << c.script;
        EXPECT_EQ(ui.DialogsShown(), std::vector<int>{IDD_TFI_INSTALL}) << c.script;
        EXPECT_EQ(fs::exists(installed), c.installs) << c.script;
        ASSERT_EQ(ui.MessageBoxes().size(), c.exitCode == 0 ? 0u : 1u) << c.script;
        if (c.exitCode != 0) {
            EXPECT_NE(ui.MessageBoxes()[0].text.find(std::to_string(c.exitCode)), std::string::npos)
                << ui.MessageBoxes()[0].text;
        }
    }

    // "/TRF": the install dialog shows the description; Cancel runs nothing, Start installs.
    package(cases[0].script, trusted);
    for (const int button : {IDCANCEL, IDOK}) {
        fs::remove_all(installed.parent_path());
        UiTestDriver ui;
        std::string description;
        ui.OnNextDialog([&](CDialog& d) {
            description = d.GetDlgItemText(IDC_TFI_DESCRIPTION);
            Keep(d, "tfi_install");
            Click(d, button);
        });
        EXPECT_EQ(Run("/TRF \"C:\\in\\p.vrnx\""), 0);
        EXPECT_EQ(ui.DialogsShown(), std::vector<int>{IDD_TFI_INSTALL});
        EXPECT_EQ(description, "description");
        EXPECT_EQ(fs::exists(installed), button == IDOK);
        EXPECT_TRUE(ui.MessageBoxes().empty());
    }

    // "/TRFPROP" with the extended view: the descriptor's rows, the file's CRC among them.
    registry_values::WriteDword(Root::Machine, kProductKey, "ExtTrf", 1);
    UiTestDriver ui;
    std::vector<std::string> rows;
    ui.OnNextDialog([&](CDialog& d) {
        auto* list = dynamic_cast<CReportCtrl*>(d.GetDlgItem(IDC_TRF_FP_PROPERTIES));
        ASSERT_NE(list, nullptr);
        for (int row = 0; row < list->GetItemCount(); ++row)
            rows.push_back(list->GetItemText(row, 1) + "=" + list->GetItemText(row, 2));
        Keep(d, "trf_file_properties");
        Click(d, IDOK);
    });
    EXPECT_EQ(Run("/TRFPROP \"C:\\in\\p.vrnx\""), 0);
    const std::string crc = ComputeFileCrc32("C:\\in\\p.vrnx");
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%02X:%02X:%02X:%02X", crc[0] & 0xFF, crc[1] & 0xFF, crc[2] & 0xFF,
                  crc[3] & 0xFF);
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], "File name=C:\\in\\p.vrnx");
    EXPECT_EQ(rows[1], "Title=title");
    EXPECT_EQ(rows[5], "Magic=98:A0:09:25");
    EXPECT_EQ(rows[6], std::string("CRC=") + crcText);
    EXPECT_EQ(rows[7], "Files=2");
    EXPECT_EQ(rows[8], "Compression=not compressed");
    EXPECT_EQ(rows[11], "Class=setup");
    EXPECT_EQ(rows[12], "Type=software package with setup script");
    SetTrustedSignerProgramPath("");
}

// The module manager's update in a process that must run elevated: the program's notice says so, and
// its OK restarts the program elevated with this run's command line, which ends this run's window; a
// restart that does not happen leaves the window open.
TEST_F(DevCenterTest, TheModuleUpdateRestartsTheProgramElevatedWithItsCommandLine) {
    std::vector<std::string> started;
    bool startWorks = false;
    platform::SetElevatedStarter([&](const std::string&, const std::string& line) {
        started.push_back(line);
        return startWorks;
    });
    std::string title;
    bool cancelShown = false;
    BOOL restarted = TRUE;
    ui_.OnNextDialog([&](CDialog& main) {
        ui_.OnNextDialog([&](CDialog& notice) {
            title = notice.GetWindowText();
            cancelShown = notice.GetDlgItem(IDCANCEL)->IsWindowVisible();
            Click(notice, IDOK);
        });
        EXPECT_EQ(GetModuleManagerElevation().notice(), IDOK);
        restarted = GetModuleManagerElevation().restart();
        EXPECT_TRUE(main.IsRunning());  // refused: the window stays
        startWorks = true;
        EXPECT_TRUE(GetModuleManagerElevation().restart());
    });
    EXPECT_EQ(Run("/A0"), 0);
    platform::SetElevatedStarter({});
    EXPECT_EQ(title, "Administrator rights");
    EXPECT_TRUE(cancelShown);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(started, (std::vector<std::string>{"/A0", "/A0"}));
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// A transfer file of another type than a software or hardware package: "/TRF" and "/TRFAUTO" say so in
// a box titled with the installation's name ("/TRFAUTO" also by its exit code). "/TRFPROP" titles its
// boxes with its own name.
TEST_F(DevCenterTest, TransferFilesOfAnotherTypeAreRefusedAndEachRunTitlesItsBoxes) {
    TestTransferOptions options;
    options.fileType = 2;
    std::filesystem::create_directories(root() / "c" / "in");
    std::ofstream(root() / "c" / "in" / "other.vrnx", std::ios::binary)
        << BuildTransferImage({{"notes.txt", "notes"}}, options);
    {
        UiTestDriver ui;
        EXPECT_EQ(Run("/TRF \"C:\\in\\other.vrnx\""), 0);
        ASSERT_EQ(ui.MessageBoxes().size(), 1u);
        EXPECT_EQ(ui.MessageBoxes()[0].text, "The transfer file is of an unknown type.");
        EXPECT_EQ(ui.MessageBoxes()[0].caption, "Kavira Software Installation");
        EXPECT_EQ(ui.MessageBoxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
    }
    {
        UiTestDriver ui;
        EXPECT_EQ(Run("/TRFAUTO \"C:\\in\\other.vrnx\""), kErrTrfWrongType);
        ASSERT_EQ(ui.MessageBoxes().size(), 1u);
        EXPECT_EQ(ui.MessageBoxes()[0].text, "The transfer file is of an unknown type.");
    }
    UiTestDriver ui;
    EXPECT_EQ(Run("/TRFPROP \"C:\\in\\missing.vrnx\""), 0);
    ASSERT_EQ(ui.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui.MessageBoxes()[0].caption, "Kavira Transfer File Properties");
}

// A file that does not open as a transfer file: "/TRF" and "/TRFAUTO" show the exception in a box
// ("ERR_EXCEPTION": its code, its text and its first value), titled with the installation's name, and
// end with its code.
TEST_F(DevCenterTest, ATransferFileThatDoesNotOpenIsShownWithItsCodeTextAndValue) {
    std::filesystem::create_directories(root() / "c" / "in");
    std::ofstream(root() / "c" / "in" / "notes.vrnx", std::ios::binary) << "not a transfer file";
    const struct {
        const char* file;
        int code;
        const char* box;
    } files[] = {
        {"C:\\in\\missing.vrnx", kErrTrfOpenFile, "Error 10101: The system cannot find the file specified. (2)"},
        {"C:\\in\\notes.vrnx", kErrTrfFileMagic, "Error 10102: C:\\in\\notes.vrnx (0)"},
    };
    for (const auto& f : files)
        for (const char* option : {"/TRF", "/TRFAUTO"}) {
            const std::string line = std::string(option) + " \"" + f.file + "\"";
            UiTestDriver ui;
            EXPECT_EQ(Run(line), f.code) << line;
            ASSERT_EQ(ui.MessageBoxes().size(), 1u) << line;
            EXPECT_EQ(ui.MessageBoxes()[0].text, f.box) << line;
            EXPECT_EQ(ui.MessageBoxes()[0].caption, "Kavira Software Installation") << line;
            EXPECT_EQ(ui.MessageBoxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR)) << line;
        }
}

// The windows that stand for the program carry its icon, large and small, in both its sizes: the main
// window, the self-replacement window of "/C0" and the hardware update wizard of "/TRF".
TEST_F(DevCenterTest, TheProgramsOwnWindowsCarryItsIcon) {
    TestTransferOptions options;
    options.fileType = 1;
    std::filesystem::create_directories(root() / "c" / "in");
    std::ofstream(root() / "c" / "in" / "hw.vrnx", std::ios::binary)
        << BuildTransferImage({{"notes.txt", "notes"}}, options);
    std::vector<std::vector<int>> icons;
    int wizards = 0;
    const auto keepIcon = [&](CDialog& d) {
        wizards += dynamic_cast<CPropSheetHwWzUpd*>(&d) != nullptr ? 1 : 0;
        std::vector<int> sizes;
        if (d.GetIcon(TRUE) == ProgramIcon() && d.GetIcon(FALSE) == ProgramIcon())
            for (const QSize& size : d.GetWidget()->windowIcon().availableSizes()) sizes.push_back(size.width());
        std::sort(sizes.begin(), sizes.end());
        icons.push_back(sizes);
        d.EndDialog(IDCANCEL);
    };
    for (const char* line : {"", "/C0", "/TRF \"C:\\in\\hw.vrnx\""}) {
        ui_.OnNextDialog(keepIcon);
        EXPECT_EQ(Run(line), 0) << line;
    }
    EXPECT_EQ(icons, (std::vector<std::vector<int>>(3, std::vector<int>{16, 32})));
    EXPECT_EQ(wizards, 1);
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// An exception inside the replacement ends it with its code in the box and never leaves the timer:
// a file exception 30105 with its message and file, a framework exception 30104 with at most 200
// characters of its message, anything else 30103. The installed program stays, nothing begun beside
// it is left, and the run ends with 0.
int g_throwAtStep = 0;
void ThrowAtFirstStep(int step) {
    if (step != 1) return;
    switch (g_throwAtStep) {
        case 30105:
            throw CFileException(CFileException::diskFull, ERROR_DISK_FULL, "C:\\Program Files\\Kavira\\devcenter.exe");
        case 30104:
            throw std::runtime_error("disk gone " + std::string(300, 'x'));
        default:
            throw 42;
    }
}

TEST_F(DevCenterTest, AnExceptionInTheReplacementEndsItWithItsCodeAndKeepsTheProgram) {
    namespace fs = std::filesystem;
    std::vector<std::uint8_t> trusted;
    ASSERT_NO_FATAL_FAILURE(TrustTestSigner(trusted));
    const fs::path target = *platform::MapWindowsPath(SelfReplacementTarget());
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old program";
    const fs::path source = *platform::MapWindowsPath(SelfReplacementSource());
    fs::create_directories(source.parent_path());
    fs::copy_file(KAVIRA_DEVCENTER_STANDIN, source, fs::copy_options::overwrite_existing);
    std::string why;
    ASSERT_TRUE(platform::SignProgramFile(trusted, source.string(), why)) << why;
    testing_support::FakeClock clock;
    SetReplacementStepHook(ThrowAtFirstStep);
    const struct {
        int code;
        std::string said;
    } cases[] = {{30105, "devcenter.exe)"}, {30104, "disk gone " + std::string(190, 'x')}, {30103, "OnSetActive>"}};
    for (const auto& c : cases) {
        g_throwAtStep = c.code;
        UiTestDriver ui;
        ui.OnNextDialog([&](CDialog& d) {
            for (int step = 0; step < 100 && d.IsRunning(); ++step) {
                clock.Advance(200);
                platform::ui::PumpWaitingMessages();
            }
        });
        EXPECT_EQ(Run("/C0"), 0) << c.code;
        ASSERT_EQ(ui.MessageBoxes().size(), 1u) << c.code;
        const std::string& box = ui.MessageBoxes()[0].text;
        EXPECT_NE(box.find(std::to_string(c.code)), std::string::npos) << box;
        EXPECT_NE(box.find(c.said), std::string::npos) << box;
        EXPECT_EQ(box.find(std::string(201, 'x')), std::string::npos) << "more than 200 characters of the message";
        std::ifstream in(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old program") << c.code;
        for (const auto& entry : fs::directory_iterator(target.parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
    }
    SetReplacementStepHook(nullptr);
    SetTrustedSignerProgramPath("");
}

// Whatever escapes a firmware update run in this process ends it with -1, not with a crash.
TEST_F(DevCenterTest, AnExceptionOutOfTheFirmwareUpdateEndsTheRunWithMinusOne) {
    class ThrowingUpdate : public CKaviraStatusMonitorApp {
    protected:
        int HardwareUpdate(ReaderId, const std::string&, bool) override { throw std::runtime_error("reader gone"); }
    };
    // The first USB reader (port 52) with the versions of its configuration.
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, CReaderPortMgr::GetReaderKey(2), "Version",
                                           "01 00 00 00 03 04 0C 00 03 04 0C 00 "));
    ThrowingUpdate app;
    EXPECT_EQ(app.RunWithCommandLine("/FIRMUPDATE \"C:\\fw.vrnx\" /PORT 52 /NOUI"), -1);
}

TEST_F(DevCenterTest, SelfReplacementWaitsForTheRunningProgramThenStartsTheCheckedNewOne) {
    namespace fs = std::filesystem;
    std::vector<std::uint8_t> trusted;
    ASSERT_NO_FATAL_FAILURE(TrustTestSigner(trusted));
    std::string why;
    const fs::path target = *platform::MapWindowsPath(SelfReplacementTarget());
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old program";
    testing_support::FakeClock clock;
    auto pumpUntilEnd = [&](CDialog& d) {
        for (int step = 0; step < 100 && d.IsRunning(); ++step) {
            clock.Advance(200);
            platform::ui::PumpWaitingMessages();
        }
    };

    // No new program in "C1": error 30100 after the wait, the installed one untouched, exit 0.
    {
        UiTestDriver ui;
        ui.OnNextDialog(pumpUntilEnd);
        EXPECT_EQ(Run("/C0"), 0);
        ASSERT_EQ(ui.MessageBoxes().size(), 1u);
        EXPECT_NE(ui.MessageBoxes()[0].text.find("30100"), std::string::npos) << ui.MessageBoxes()[0].text;
        std::ifstream in(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old program");
    }

    // The old program still runs (holds its mutex): the window waits; once it ends, the new one
    // replaces it and starts with /C1.
    const fs::path source = *platform::MapWindowsPath(SelfReplacementSource());
    fs::create_directories(source.parent_path());
    fs::copy_file(KAVIRA_DEVCENTER_STANDIN, source, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(platform::SignProgramFile(trusted, source.string(), why)) << why;
    const fs::path record = root() / "record.txt";
    ::setenv("KAVIRA_RECORD_FILE", record.c_str(), 1);
    std::atomic<bool> held{false}, release{false};
    std::thread oldProgram([&] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, RunMutexName(kRunMutexNormal).c_str());
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    UiTestDriver ui;
    bool waited = false;
    ui.OnNextDialog([&](CDialog& d) {
        for (int step = 0; step < 60; ++step) {
            clock.Advance(200);
            platform::ui::PumpWaitingMessages();
        }
        waited = d.IsRunning() && !fs::exists(record);
        release = true;
        oldProgram.join();
        pumpUntilEnd(d);
    });
    EXPECT_EQ(Run("/C0"), 0);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(ui.MessageBoxes().empty());
    EXPECT_EQ(fs::file_size(target), fs::file_size(source));
    // The new program makes its record and then writes it: wait for what it writes, not for the file.
    EXPECT_TRUE(testing_support::Eventually([&] {
        std::ifstream in(record);
        return std::string((std::istreambuf_iterator<char>(in)), {}).find("[/C1]") != std::string::npos;
    }));
    ::unsetenv("KAVIRA_RECORD_FILE");
    SetTrustedSignerProgramPath("");
}

TEST_F(DevCenterTest, ModuleStoreInfoFileEqualsTheLibrarysAndRunsThatNeedElevationRestart) {
    EXPECT_EQ(Run("/MS -o C:\\store.bin -v 2.3.4 -s 2"), 0);
    CSuVersion version;
    version.Parse("2.3.4");
    ASSERT_TRUE(CreateModuleStoreInfoFile(version, 2, "C:\\library.bin"));
    std::string a, b;
    DWORD error = 0;
    ASSERT_TRUE(data_files::Read("C:\\store.bin", 0, data_files::kRest, a, error));
    ASSERT_TRUE(data_files::Read("C:\\library.bin", 0, data_files::kRest, b, error));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // The values asked for in the parameter dialog: the result is told, a file that cannot be written too.
    for (const char* output : {"C:\\asked.bin", "C:\\no folder\\asked.bin"}) {
        UiTestDriver ui;
        ui.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run(std::string("/MS -o \"") + output + "\" -v 2.3.4 -s 0"), 0);
        ASSERT_EQ(ui.MessageBoxes().size(), 1u) << output;
        const bool written = std::string(output) == "C:\\asked.bin";
        EXPECT_EQ(ui.MessageBoxes()[0].text,
                  written ? "#Datei wurde erfolgreich erstellt!" : "#Fehler beim Erstellen der Datei");
    }

    // A system that asks for elevation (Windows 7 here): the line goes to the elevated start as it
    // came, and this process ends with 0, whether or not the start happened.
    const char* versionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, versionKey, "CurrentMajorVersionNumber", 6));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, versionKey, "CurrentMinorVersionNumber", 1));
    const testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
    std::vector<std::string> started;
    platform::SetElevatedStarter([&](const std::string&, const std::string& line) {
        started.push_back(line);
        return true;
    });
    EXPECT_EQ(Run("/FIRMUPDATE \"C:\\My Files\\fw.vrnx\" /PORT 3 /NOUI"), 0);
    platform::SetElevatedStarter({});
    EXPECT_EQ(Run("/TRF C:\\x.vrnx"), 0);  // declined: ends all the same
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(SplitIntoWords(started[0]),
              (std::vector<std::string>{"/FIRMUPDATE", "C:\\My Files\\fw.vrnx", "/PORT", "3", "/NOUI"}));
}

TEST_F(DevCenterTest, PagesFollowTheEditionAndTheStartMode) {
    ExpectPages("", {"Test", "Status", "Components", "Support", "About"}, {142, 143, 140, 138, 131}, 0,
                "main_window_full");
    ExpectPages("/A0", {"Test", "Status", "Components", "Support", "About"}, {142, 143, 140, 138, 131}, 4,
                "main_window_about");

    // A lean edition: no test, support or about page; a GeldKarte machine.
    for (const char* page : {"ShowPropPageTest", "ShowPropPageSupport", "ShowPropPageAbout"})
        registry_values::WriteDword(Root::Machine, kControlCenterKey, page, 0);
    registry_values::WriteDword(Root::Machine, kProductKey, "vintaFlag", 1);
    // No About: the first page.
    ExpectPages("/A0", {"Status", "Components", "GeldKarte"}, {143, 140, 191}, 0, "main_window_lean");

    // A remote session without the service's answer: the terminal-server test page and the
    // terminal-server page; after self-replacement the Components page.
    registry_values::WriteDword(Root::Machine, kControlCenterKey, "ShowPropPageTest", 2);
    registry_values::WriteDword(Root::Machine, kProductKey, "ForceWts", 1);
    Silence("DlgInfoWts");
    ExpectPages("/C1", {"Test (Terminal Server)", "Status", "Components", "Terminal Server", "GeldKarte"},
                {142, 143, 140, 230, 191}, 2, "main_window_remote");
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    // The pages no start here shows: the biometrics page wants a reader with a sensor, the other two
    // are never added.
    EXPECT_EQ(CPropPageBiometrics().GetTemplateId(), 197);
    EXPECT_EQ(CPropPageVm().GetTemplateId(), 239);
    EXPECT_EQ(CPropPageModulMgr().GetTemplateId(), 231);
}

TEST_F(DevCenterTest, NoticesShowUntilSilencedByTheirCheckBox) {
    registry_values::DeleteValue(Root::User, kNoticeKey, "DlgInfoDisplayContrast");
    registry_values::WriteDword(Root::Machine, kProductKey, "ForceVm", 1);
    registry_values::WriteDword(Root::Machine, kProductKey, "ForceWts", 1);
    std::vector<std::string> titles;
    // The remote-session, virtual-machine and display-contrast notices, each silenced by its check box.
    for (int notice = 0; notice < 3; ++notice) {
        ui_.OnNextDialog([&](CDialog& d) {
            titles.push_back(d.GetWindowText());
            if (titles.size() == 2) Keep(d, "notice_vm");
            EXPECT_FALSE(d.GetDlgItem(IDCANCEL)->IsWindowVisible());
            EXPECT_TRUE(Click(d, IDC_DONT_SHOW_AGAIN));
            EXPECT_TRUE(Click(d, IDOK));
        });
    }
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(titles, (std::vector<std::string>{"Terminal server", "Virtual machine", "Display contrast"}));
    for (const char* value : {"DlgInfoWts", "DlgInfoVmSession", "DlgInfoDisplayContrast"})
        EXPECT_EQ(registry_values::GetDword(Root::User, kNoticeKey, value, 1), 0u) << value;
    // Silenced: the next start shows only the window.
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(ui_.DialogsShown(), (std::vector<int>{IDD_INFO_DLG, IDD_INFO_DLG, IDD_INFO_DLG, IDD_KAVIRA_STATUS_MONITOR,
                                                     IDD_KAVIRA_STATUS_MONITOR}));
    // Set back to 1, the notice shows again.
    registry_values::WriteDword(Root::User, kNoticeKey, "DlgInfoVmSession", 1);
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(ui_.DialogsShown().size(), 7u);
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// The display-contrast notice sends the user to the page that holds the contrast slider, the
// personal settings, by that page's title, in every language.
TEST_F(DevCenterTest, DisplayContrastNoticeNamesThePageOfTheContrastSlider) {
    CPropPagePV personal;
    const auto& controls = personal.GetTemplate().controls;
    ASSERT_NE(std::find_if(controls.begin(), controls.end(), [](const DialogControl& c) { return c.id == IDC_PV_CONTRAST; }),
              controls.end());
    for (const char* language : {"EN", "DE"}) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "LangID", language));
        ASSERT_TRUE(StartLanguageManager());
        const std::string notice = Text("DLG_INFO_DSPCONTRAST_MSG");
        EXPECT_NE(notice.find(Text("DLG_PP_PV_WND_TITLE")), std::string::npos) << language << ": " << notice;
        EXPECT_EQ(notice.find(Text("DLG_PP_EXTRA_WND_TITLE")), std::string::npos) << language << ": " << notice;
    }
}

// A link whose page no program on the desktop opens says so, with the address: the notice's "More
// information" and the main window's extended reader settings.
TEST_F(DevCenterTest, LinksThatNothingOpensSaySoWithTheAddress) {
    std::vector<std::string> tried;
    const auto previous = platform::SetShellLauncher([&](const std::vector<std::string>& argv) {
        tried.push_back(argv.back());
        return false;
    });
    registry_values::DeleteValue(Root::User, kNoticeKey, "DlgInfoDisplayContrast");
    ui_.OnNextDialog([](CDialog& d) {
        EXPECT_TRUE(Click(d, IDC_INFO_LINK));
        Click(d, IDOK);
    });
    ui_.OnNextDialog([](CDialog& d) {
        EXPECT_TRUE(Click(d, IDC_READER_EXT_CONFIG));
        Click(d, IDOK);
    });
    EXPECT_EQ(Run(""), 0);
    platform::SetShellLauncher(previous);
    const std::vector<std::string> addresses{Text("DLG_INFO_DSPCONTRAST_URL"), Text("DLG_MAIN_LAB_READER_EXT_CONFIG_URL")};
    EXPECT_EQ(tried, addresses);
    ASSERT_EQ(ui_.MessageBoxes().size(), 2u);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(ui_.MessageBoxes()[i].text, addresses[i] + " could not be opened: no program on this desktop opens it.");
        EXPECT_EQ(ui_.MessageBoxes()[i].type & MB_ICONMASK, MB_ICONERROR);
    }
}

TEST_F(DevCenterTest, ServiceChecksAskPrivilegedUsersAndTellOthersWhatAnAdministratorMustDo) {
    registry_values::WriteDword(Root::Machine, kProductKey, "RunServiceApp", 0);
    // The smart-card service of this machine under another account than the expected one.
    const char* scardKey = "SYSTEM\\CurrentControlSet\\Services\\scardsvr";
    registry_values::WriteText(Root::Machine, scardKey, "ImagePath", "C:\\Windows\\System32\\svchost.exe");
    registry_values::WriteText(Root::Machine, scardKey, "ObjectName", "LocalSystem");
    ui_.AnswerNextMessageBox(IDNO);  // no service installation
    ui_.AnswerNextMessageBox(IDNO);  // no account change
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    EXPECT_EQ(Run(""), 0);
    ASSERT_EQ(ui_.MessageBoxes().size(), 2u);
    EXPECT_EQ(ui_.MessageBoxes()[0].type & MB_TYPEMASK, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(ui_.MessageBoxes()[1].type & MB_TYPEMASK, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(ui_.MessageBoxes()[1].text, GetLanguageManager().GetText("ERR_SCARDSVR_WRONG_ACCOUNT"));

    {
        const testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        // This user has not silenced the every-start notices: they come too.
        ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run(""), 0);
    }
    ASSERT_EQ(ui_.MessageBoxes().size(), 4u);
    EXPECT_EQ(ui_.MessageBoxes()[2].text, GetLanguageManager().GetText("ERR_NO_CARDSVC_SERVICE_ADMIN"));
    EXPECT_EQ(ui_.MessageBoxes()[3].text, GetLanguageManager().GetText("ERR_SCARDSVR_WRONG_ACCOUNT_ADMIN"));
    EXPECT_EQ(ui_.MessageBoxes()[3].type & MB_TYPEMASK, static_cast<UINT>(MB_OK));
    // Nothing was changed.
    EXPECT_EQ(registry_values::GetText(Root::Machine, scardKey, "ObjectName", ""), "LocalSystem");
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

TEST_F(DevCenterTest, UsbDriverNoticeOffersCancelAndGoesWithTheDriver) {
    registry_values::DeleteValue(Root::User, kNoticeKey, "DlgInfoUsbDriverNotInstalled");
    std::vector<std::string> started;
    platform::SetElevatedStarter([&](const std::string& program, const std::string& line) {
        started.push_back(program + " " + line);
        return true;
    });
    // Cancel leaves the driver alone; OK starts the driver package's installer on its folder.
    for (const int button : {IDCANCEL, IDOK}) {
        ui_.OnNextDialog([button](CDialog& d) {
            EXPECT_EQ(d.GetWindowText(), "USB driver");
            EXPECT_TRUE(d.GetDlgItem(IDCANCEL)->IsWindowVisible());
            Click(d, button);
        });
        ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run(""), 0);
    }
    platform::SetElevatedStarter({});
    EXPECT_EQ(started, (std::vector<std::string>{
                           "C:\\Program Files\\Kavira\\dpinst.exe /PATH \"C:\\Program Files\\Kavira\\drivers\\usb\""}));
    registry_values::WriteText(Root::Machine, "SYSTEM\\CurrentControlSet\\services\\rdrwire", "ImagePath",
                               "C:\\Windows\\System32\\drivers\\rdrwire.sys");
    ui_.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(ui_.DialogsShown(), (std::vector<int>{IDD_INFO_DLG, IDD_KAVIRA_STATUS_MONITOR, IDD_INFO_DLG,
                                                     IDD_KAVIRA_STATUS_MONITOR, IDD_KAVIRA_STATUS_MONITOR}));
}

// The content dialog from "/TRFPROP": the entries; Extract writes all of them, or the selected ones,
// into the chosen folder; a double click opens a document from a folder of the user's own and never
// a program; an entry name that would leave the folder ends the dialog with the container's error.
TEST_F(DevCenterTest, ContentDialogExtractsAndOpensDocumentsButNeverPrograms) {
    namespace fs = std::filesystem;
    const auto write = [this](const std::vector<TestTransferEntry>& entries) {
        fs::create_directories(root() / "c" / "in");
        std::ofstream(root() / "c" / "in" / "c.vrnx", std::ios::binary) << BuildTransferImage(entries);
    };
    write({{"readme.txt", "hello"}, {"tool.exe", "MZ program"}, {"run", "#!/bin/sh\necho hi\n"}});
    registry_values::WriteDword(Root::Machine, kProductKey, "ExtTrf", 1);
    std::vector<std::vector<std::string>> launched;
    const auto previous = platform::SetShellLauncher([&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return true;
    });
    UiTestDriver ui;
    std::vector<std::string> names;
    std::string openFolder;
    std::size_t boxesAfterExtract = 0;
    ui.OnNextDialog([&](CDialog& properties) { Click(properties, IDC_TRF_FP_FILE_INFO); });
    ui.OnNextDialog([&](CDialog& d) {
        auto* list = dynamic_cast<CReportCtrl*>(d.GetDlgItem(IDC_TRF_FEP_ENTRIES));
        ASSERT_NE(list, nullptr);
        for (int row = 0; row < list->GetItemCount(); ++row)
            names.push_back(list->GetItemText(row, 1) + "=" + list->GetItemText(row, 2));
        Keep(d, "trf_file_content");
        ui.AnswerNextFileDialog("C:\\out");
        Click(d, IDOK);
        ASSERT_TRUE(platform::ui::testing::SelectReportRows(d, IDC_TRF_FEP_ENTRIES, {0}));
        ui.AnswerNextFileDialog("C:\\one");
        Click(d, IDOK);
        boxesAfterExtract = ui.MessageBoxes().size();
        ASSERT_TRUE(platform::ui::testing::DoubleClickReportRow(d, IDC_TRF_FEP_ENTRIES, 0));
        openFolder = dynamic_cast<CTrfFileExtPropDlg&>(d).OpenFolder();
        for (int row : {1, 2}) ASSERT_TRUE(platform::ui::testing::DoubleClickReportRow(d, IDC_TRF_FEP_ENTRIES, row));
        Click(d, IDCANCEL);
    });
    EXPECT_EQ(Run("/TRFPROP \"C:\\in\\c.vrnx\""), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt=5", "tool.exe=10", "run=18"}));
    for (const char* name : {"readme.txt", "tool.exe", "run"}) EXPECT_TRUE(fs::exists(root() / "c" / "out" / name)) << name;
    EXPECT_TRUE(fs::exists(root() / "c" / "one" / "readme.txt"));
    EXPECT_FALSE(fs::exists(root() / "c" / "one" / "tool.exe")) << "only the selected row";
    ASSERT_EQ(boxesAfterExtract, 2u);
    EXPECT_EQ(ui.MessageBoxes()[0].text, "3 file(s) extracted to C:\\out.");
    // The document opens from a folder only this user may enter; the two programs are not opened.
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].back(), (fs::path(openFolder) / "readme.txt").string());
    struct stat folder {};
    ASSERT_EQ(::stat(openFolder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    ASSERT_EQ(ui.MessageBoxes().size(), 4u);
    EXPECT_NE(ui.MessageBoxes()[2].text.find("tool.exe is a program"), std::string::npos) << ui.MessageBoxes()[2].text;
    EXPECT_NE(ui.MessageBoxes()[3].text.find("run is a program"), std::string::npos) << ui.MessageBoxes()[3].text;

    // An entry named to leave the folder: nothing lands outside it, the error is shown, the dialog ends.
    write({{"a.txt", "a"}, {"..\\evil.txt", "evil"}});
    UiTestDriver hostile;
    hostile.OnNextDialog([&](CDialog& properties) { Click(properties, IDC_TRF_FP_FILE_INFO); });
    bool closed = false;
    hostile.OnNextDialog([&](CDialog& d) {
        hostile.AnswerNextFileDialog("C:\\out2");
        Click(d, IDOK);
        closed = !d.IsRunning();
    });
    EXPECT_EQ(Run("/TRFPROP \"C:\\in\\c.vrnx\""), 0);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists(root() / "c" / "evil.txt"));
    ASSERT_EQ(hostile.MessageBoxes().size(), 1u);
    EXPECT_NE(hostile.MessageBoxes()[0].text.find("evil.txt"), std::string::npos) << hostile.MessageBoxes()[0].text;
    platform::SetShellLauncher(previous);
}

// A reader list that goes on the UI thread (it waited on the service) lets the device manager's
// windows answer what came meanwhile; on another thread it runs nothing of the UI's.
TEST_F(DevCenterTest, AReaderListThatGoesLetsTheWindowsAnswer) {
    Run("/TEST");
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    bool answered = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { answered = true; }, Qt::QueuedConnection);
    std::thread([] { CPcScReaderMgr manager; }).join();
    EXPECT_FALSE(answered);
    { CPcScReaderMgr manager; }
    EXPECT_TRUE(answered);
}

TEST_F(DevCenterTest, ASecondRunOfTheSameKindEndsAtOnce) {
    int innerMainExit = -1, innerChExit = -1;
    std::size_t boxesBefore = 0;
    ui_.OnNextDialog([&](CDialog& d) {
        // While the window is open: a second normal start warns and opens nothing.
        innerMainExit = Run("");
        ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
        EXPECT_EQ(ui_.MessageBoxes()[0].text, GetLanguageManager().GetText("ERR_DEVCENTER_ALREADY_RUNNING"));
        EXPECT_TRUE(ui_.MessageBoxes()[0].type & MB_SYSTEMMODAL);
        Click(d, IDOK);
    });
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(innerMainExit, 0);
    EXPECT_EQ(ui_.DialogsShown().size(), 1u);

    // A calling-home run holds its own mutex: a second one ends silently.
    HANDLE held = CreateMutexA(nullptr, TRUE, RunMutexName(kRunMutexCallingHome).c_str());
    ASSERT_NE(held, nullptr);
    boxesBefore = ui_.MessageBoxes().size();
    innerChExit = Run("/CH /RESTART");
    CloseHandle(held);
    EXPECT_EQ(innerChExit, 0);
    EXPECT_EQ(ui_.MessageBoxes().size(), boxesBefore);
}

// Any local user may make an object of any name: another user's objects under this user's run
// mutex names keep neither the normal start nor the self-replacement's wait back.
TEST_F(DevCenterTest, AnotherUsersObjectsUnderTheRunMutexNamesKeepNothingBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another local user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    testing_support::OneEntryAttributes setter(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(setter.Get(), FALSE, FALSE, "squat-ready");
    ASSERT_NE(ready, nullptr);
    std::vector<std::unique_ptr<testing_support::ChildProcess>> squatters;
    for (const char* kind : {kRunMutexNormal, kRunMutexCallingHome}) {
        squatters.push_back(std::make_unique<testing_support::ChildProcess>(
            "syshost_test_helper", std::vector<std::string>{"--as-uid", std::to_string(users.Uid(0)), "hold-mutex",
                                                            RunMutexName(kind), "squat-ready"}));
        ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0) << kind;
    }
    bool alreadyRunning = true;
    EXPECT_EQ(TakeRunMutex(kRunMutexCallingHome, alreadyRunning), nullptr);
    EXPECT_FALSE(alreadyRunning) << "another user's object stands for no run of this user";

    {
        UiTestDriver ui;
        ui.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
        EXPECT_EQ(Run(""), 0);
        EXPECT_EQ(ui.DialogsShown(), (std::vector<int>{IDD_KAVIRA_STATUS_MONITOR}));
        EXPECT_TRUE(ui.MessageBoxes().empty()) << ui.MessageBoxes()[0].text;
    }
    // "/C0" does not wait for the other user's object: after its five seconds it goes on to the copy
    // (here: no new program, 30100).
    testing_support::FakeClock clock;
    UiTestDriver ui;
    ui.OnNextDialog([&](CDialog& d) {
        for (int step = 0; step < 100 && d.IsRunning(); ++step) {
            clock.Advance(200);
            platform::ui::PumpWaitingMessages();
        }
    });
    EXPECT_EQ(Run("/C0"), 0);
    ASSERT_EQ(ui.MessageBoxes().size(), 1u);
    EXPECT_NE(ui.MessageBoxes()[0].text.find("30100"), std::string::npos) << ui.MessageBoxes()[0].text;
    CloseHandle(ready);
}

using testing_support::WindowTitlesShown;

TEST_F(DevCenterTest, JavaArchiveGoesOnlyIntoARegisteredRuntimeAndOnlyForAnAdministrator) {
    const std::string jar = "C:\\Program Files\\Kavira\\zkasig.jar";
    const auto mapped = [](const std::string& path) { return *platform::MapWindowsPath(path); };
    std::filesystem::create_directories(mapped(jar).parent_path());
    std::ofstream(mapped(jar)) << "archive";
    const char* environment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    registry_values::WriteText(Root::Machine, "SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", "javaHome",
                               "C:\\Java\\jre17");
    // A runtime whose "lib" is a file: the archive's folder cannot be made there.
    registry_values::WriteText(Root::Machine, "SOFTWARE\\JavaSoft\\Java Runtime Environment\\18", "javaHome",
                               "C:\\Java\\jre18");
    std::filesystem::create_directories(mapped("C:\\Java\\jre18"));
    std::ofstream(mapped("C:\\Java\\jre18\\lib")) << "not a folder";
    struct Case {
        const char* javaHome;
        bool privileged;
        const char* box;  // the text key of the box, or a literal text
        bool copied;
        bool progress;  // whether the copy was begun
    };
    const Case cases[] = {
        {"C:\\Windows\\System32", true, "ERR_ZKA_NO_JAVA_RUNTIME", false, false},  // named by the registry, no runtime
        {"C:\\Java\\jre17", false, "ERR_ZKA_NOT_PRIVILEGED", false, false},
        {"C:\\Java\\jre18", true, "#Fehler beim Installieren der ZKASig Komponenten", false, true},
        {"C:\\Java\\JRE17\\", true, "ZKASig Komponenten erfolgreich installiert", true, true},
    };
    // The copy shows its progress window, as the system's file copy does, and only while it copies.
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    WindowTitlesShown shown;
    for (const Case& c : cases) {
        registry_values::WriteText(Root::Machine, environment, "Java_home", c.javaHome);
        UiTestDriver ui;
        shown.titles.clear();
        {
            std::optional<testing_support::SimulatedUser> user;
            if (!c.privileged) user.emplace(testing_support::kUnprivilegedUid);
            EXPECT_EQ(Run("/ZKA"), 0) << c.javaHome;
        }
        EXPECT_EQ(shown.titles, c.progress ? std::vector<std::string>{"Kopiere ZKA Dateien"} : std::vector<std::string>{})
            << c.javaHome;
        ASSERT_EQ(ui.MessageBoxes().size(), 1u) << c.javaHome;
        const std::string text = GetLanguageManager().GetText(c.box);
        EXPECT_EQ(ui.MessageBoxes()[0].text, text.rfind("#Text Not Found#", 0) == 0 ? c.box : text) << c.javaHome;
        EXPECT_EQ(std::filesystem::exists(mapped("C:\\Java\\jre17\\lib\\Lib\\zkasig.jar")), c.copied) << c.javaHome;
        EXPECT_FALSE(std::filesystem::exists(mapped("C:\\Windows\\System32\\lib"))) << c.javaHome;
    }
    // An empty Java home names nothing: nothing is done and nothing said, whoever asks.
    registry_values::WriteText(Root::Machine, environment, "Java_home", "");
    EXPECT_FALSE(CopyJavaArchive(TRUE));
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

TEST_F(DevCenterTest, WithoutTheLanguageFileOnlyCallingHomeEndsWithoutABox) {
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "LangID", "XX"));
    EXPECT_EQ(Run("/CH /PNP"), 0);
    EXPECT_TRUE(ui_.MessageBoxes().empty());
    Run("/TEST");
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui_.MessageBoxes()[0].text, "Can't open Language file");
    EXPECT_EQ(ui_.MessageBoxes()[0].caption, "Kavira Device Manager");
    EXPECT_EQ(ui_.MessageBoxes()[0].type & MB_ICONMASK, MB_ICONERROR);
}

TEST_F(DevCenterTest, ReaderNoticesAndTheBatchNoticesOwnSilencing) {
    ui_.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetDlgItemText(IDC_PRE_GROUP), "Readers not yet connected");
        EXPECT_FALSE(d.GetDlgItem(IDC_DONT_SHOW_AGAIN)->IsWindowVisible());
        Click(d, IDOK);
    });
    EXPECT_EQ(ShowPreConnectedReadersNotice(0), IDOK);
    ui_.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetWindowText(), "Kavira Device Manager");
        EXPECT_TRUE(Click(d, IDC_DONT_SHOW_AGAIN));
        Click(d, IDOK);
    });
    EXPECT_EQ(ShowPreConnectedReadersNotice(1), IDOK);
    EXPECT_EQ(registry_values::GetDword(Root::User, kControlCenterUserKey, "DontShowMantis1251", 0), 1u);
    // Silenced: it cancels itself as it starts, before anyone sees it.
    EXPECT_EQ(ShowPreConnectedReadersNotice(1), IDCANCEL);
    EXPECT_EQ(ui_.DialogsShown(), (std::vector<int>{IDD_PRE_CONNECTED_DLG, IDD_PRE_CONNECTED_DLG}));
}

TEST_F(DevCenterTest, WindowMenuOpensAboutAndATextChangeRetitlesEverything) {
    ui_.OnNextDialog([](CDialog& d) {
        auto& window = dynamic_cast<CKaviraStatusMonitorDlg&>(d);
        EXPECT_TRUE(platform::ui::testing::ChooseSystemCommand(d, IDM_ABOUTBOX));
        EXPECT_EQ(window.GetSheet().GetActiveIndex(), 4);
        // The Extras page changed the language: every text follows.
        registry_values::WriteText(Root::Machine, kProductKey, "LangID", "DE");
        ASSERT_TRUE(StartLanguageManager());
        d.SendMessage(WM_TEXTS_CHANGED);
        EXPECT_EQ(window.GetSheet().GetTabControl()->GetItemText(2), "Komponenten");
        EXPECT_EQ(d.GetDlgItemText(IDOK), "&Schlie\xdf" "en");
        EXPECT_EQ(d.GetWindowText(), "Kavira Ger\xe4temanager (Administrator)");
        Click(d, IDOK);
    });
    EXPECT_EQ(Run(""), 0);
    // Without an About page the item changes nothing.
    registry_values::WriteDword(Root::Machine, kControlCenterKey, "ShowPropPageAbout", 0);
    ui_.OnNextDialog([](CDialog& d) {
        auto& window = dynamic_cast<CKaviraStatusMonitorDlg&>(d);
        EXPECT_TRUE(platform::ui::testing::ChooseSystemCommand(d, IDM_ABOUTBOX));
        EXPECT_EQ(window.GetSheet().GetActiveIndex(), 0);
        Click(d, IDOK);
    });
    EXPECT_EQ(Run(""), 0);
}

// The driver's parameters as the /FU dialog sees them: rows of (port, reader id) in any order.
class FixedUsbPortTest : public DevCenterTest {
protected:
    static constexpr const char* kParameters = CRegSer::kParametersKey;
    static std::vector<std::pair<std::string, std::string>> Rows(CDialog& d) {
        auto& list = *dynamic_cast<CReportCtrl*>(d.GetDlgItem(IDC_FU_LIST));
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < list.GetItemCount(); ++i) rows.emplace_back(list.GetItemText(i, 1), list.GetItemText(i, 2));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static DWORD ValueCount() {
        DWORD values = 0;
        CRegistry(HKEY_LOCAL_MACHINE).GetKeyInfo(kParameters, nullptr, &values);
        return values;
    }
};

TEST_F(FixedUsbPortTest, ListsTheDriversValuesAndSwitchesPermanent) {
    // No reader ever seen: an empty list that says so, and "Permanent" off.
    ui_.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetWindowText(), "Kavira USB fixed Port assignment");
        EXPECT_TRUE(Rows(d).empty());
        EXPECT_EQ(dynamic_cast<CReportCtrl*>(d.GetDlgItem(IDC_FU_LIST))->GetEmptyText(), "No assignments defined");
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_FU_PERMANENT), BST_UNCHECKED);
        Keep(d, "fixed_usb_port_empty");
        Click(d, IDOK);
    });
    EXPECT_EQ(Run("/FU"), 0);

    registry_values::WriteDword(Root::Machine, kParameters, "USBVID_4E2B&PID_01001", 0);
    registry_values::WriteDword(Root::Machine, kParameters, "USBVID_4E2B&PID_02002", 1);
    registry_values::WriteText(Root::Machine, kParameters, "USBVID_4E2B&PID_03003", "7");  // no DWORD
    ui_.OnNextDialog([](CDialog& d) {
        using Row = std::pair<std::string, std::string>;
        EXPECT_EQ(Rows(d), (std::vector<Row>{{"-1", "USBVID_4E2B#PID_03003"},
                                             {"0", "USBVID_4E2B#PID_01001"},
                                             {"1", "USBVID_4E2B#PID_02002"}}));
        Keep(d, "fixed_usb_port_three_readers");
        // The check box writes "Permanent", which is no row of its own.
        EXPECT_TRUE(Click(d, IDC_FU_PERMANENT));
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kParameters, "Permanent", 9), 1u);
        EXPECT_TRUE(Click(d, IDC_FU_REFRESH));
        EXPECT_EQ(Rows(d).size(), 3u);
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_FU_PERMANENT), BST_CHECKED);
        EXPECT_TRUE(Click(d, IDC_FU_PERMANENT));
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kParameters, "Permanent", 9), 0u);
        // What the driver writes meanwhile shows at the next refresh.
        registry_values::WriteDword(Root::Machine, kParameters, "USBVID_4E2B&PID_01004", 3);
        EXPECT_TRUE(Click(d, IDC_FU_REFRESH));
        EXPECT_EQ(Rows(d).size(), 4u);
        Click(d, IDOK);
    });
    EXPECT_EQ(Run("/FU"), 0);
    // The registry keeps its own names.
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kParameters, "USBVID_4E2B&PID_01001", 9), 0u);
}

TEST_F(FixedUsbPortTest, DeleteKeepsOnlyPermanentAndIsAnAdministratorsToDo) {
    struct Case {
        bool privileged;
        int answer;  // to "Please unplug all readers now"
        std::vector<std::string> boxes;
        DWORD valuesAfter;
    };
    const std::string notPrivileged = GetLanguageManager().GetText("ERR_FU_NOT_PRIVILEGED");
    const std::string plugNow =
        "Now you can plug the USB readers in the desired sequence.\nPlease wait apx. 5 seconds between plugging each reader.";
    const Case cases[] = {
        {false, IDOK, {notPrivileged}, 3},
        {true, IDCANCEL, {"Please unplug all readers now and press OK"}, 3},
        {true, IDOK, {"Please unplug all readers now and press OK", plugNow}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privileged ? "privileged" : "ordinary user");
        registry_values::WriteDword(Root::Machine, kParameters, "Permanent", 1);
        registry_values::WriteDword(Root::Machine, kParameters, "USBVID_4E2B&PID_01001", 2);
        registry_values::WriteDword(Root::Machine, kParameters, "USBVID_4E2B&PID_01002", 0);
        UiTestDriver ui;
        ui.AnswerNextMessageBox(c.answer);
        ui.OnNextDialog([&](CDialog& d) {
            std::optional<testing_support::SimulatedUser> user;
            if (!c.privileged) user.emplace(testing_support::kUnprivilegedUid);
            EXPECT_TRUE(Click(d, IDC_FU_DELETE));
            EXPECT_EQ(Rows(d).size(), c.valuesAfter - 1);
            if (!c.privileged) {
                // Nor may an ordinary user switch "Permanent": the box stays as the registry says.
                EXPECT_TRUE(Click(d, IDC_FU_PERMANENT));
                EXPECT_EQ(d.IsDlgButtonChecked(IDC_FU_PERMANENT), BST_CHECKED);
            }
            if (c.valuesAfter == 1) Keep(d, "fixed_usb_port_after_delete");
            Click(d, IDOK);
        });
        EXPECT_EQ(Run("/FU"), 0);
        std::vector<std::string> boxes;
        for (const auto& box : ui.MessageBoxes()) {
            if (box.text != notPrivileged || boxes.empty()) boxes.push_back(box.text);
            EXPECT_EQ(box.caption, "Kavira");
        }
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(ValueCount(), c.valuesAfter);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kParameters, "Permanent", 9), 1u);
    }
}

}  // namespace
