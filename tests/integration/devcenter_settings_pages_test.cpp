// The device manager's settings pages against the installed PC/SC service and a simulated vinta with
// a display: the contrast slider changes the reader's display (read back from the simulator) and the
// service's stored level, the dimming slider the service's setting, and the PIN-test link makes the
// service start the real PIN prompt's test as the console user; the Extras page switches the old
// reader names with its wait and deletes the stored credentials; the port page stays read-only for
// another local user; and every control of every page of the main window shows a text, not a
// language key, in German and in English, the language switched on the Extras page.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/pages/prop_page_pv.h"
#include "devcenter/pages/wait_for_reader_change_names_dlg.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/updates/online/internet_data.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "platform/base/console_user.h"
#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_application.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/served_vinta.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;
using registry_values::Root;
using testing_support::Eventually;

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr const char* kReaderKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\";

// Runs the dialogs' messages until the condition holds, at most `bound`.
template <typename Condition>
bool PumpUntil(Condition condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::ui::WaitForMessages(50);
    }
    return true;
}

// The running processes of a program file: pid and user.
std::vector<std::pair<int, uid_t>> ProcessesOf(const fs::path& program) {
    std::vector<std::pair<int, uid_t>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        struct stat info {};
        if (!error && exe == program && ::stat(entry.path().c_str(), &info) == 0)
            found.emplace_back(std::atoi(entry.path().filename().c_str()), info.st_uid);
    }
    return found;
}

// A root with the service installed and running, a vinta with a card plugged, the suite's
// system folder holding the real PIN prompt, a console user to show it to, English texts.
class SettingsPagesServedTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(users_.Ok());
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
        ::chmod(root().c_str(), 0755);
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_), "");
        // The real PIN prompt, where the set-up put it: the system folder, beside the service.
        prompt_ = root() / "c" / "Windows" / "System32" / "cardprompt";
        ASSERT_TRUE(fs::exists(prompt_));
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << users_.Uid(0) << "\n";
        ::chmod(console.c_str(), 0644);
        // The console user's prompt writes its log beside the service's.
        fs::create_directories(root() / "c" / "logs");
        ::chmod((root() / "c" / "logs").c_str(), 01777);
        ASSERT_TRUE(vinta_.PlugReader("processor")) << vinta_.Error();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        ServedReader();
    }
    // Waits until the service serves one reader.
    void ServedReader() {
        std::string answer;
        ASSERT_TRUE(Eventually([&] {
            CPcScReaderMgr readers;
            readers.Setup(FALSE, FALSE, 2);
            answer = readers.GetListAnswer();
            return readers.GetCount() == 1 && !readers.GetAt(0)->m_strPcscDev.empty();
        }, std::chrono::seconds(60)))
            << answer << "\n" << vinta_.ServiceLog();
    }
    void TearDown() override {
        for (const auto& [pid, uid] : ProcessesOf(prompt_)) ::kill(pid, SIGKILL);
    }
    int Setting(const char* name) {
        const auto settings = vinta_.Sim().Control().Settings(vinta_.Reader());
        return settings && settings->count(name) ? settings->at(name) : -1;
    }

    // The desktop the host passes on to the service and the prompts it starts.
    testing_support::ScopedEnv qpa_{"QT_QPA_PLATFORM", "offscreen"};
    // The console user, and another local user who is not at the console.
    testing_support::SystemUsers users_{2};
    testing_support::ServedVinta vinta_{root()};
    fs::path prompt_;
    t::UiTestDriver ui_;
};

void Keep(CDialog& dialog, const std::string& name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        t::SaveScreenshot(dialog, std::string(folder) + "/" + name + ".png");
}

TEST_F(SettingsPagesServedTest, SlidersChangeTheReaderAndTheServiceAndTheTestLinkShowsThePromptToTheConsoleUser) {
    // The internal speaker stored on a system that has no such choice: the page chooses the sound
    // card and tells the service at once.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "BeepOnSecurePin", 2));
    CPropertySheet sheet("Personal settings");
    CPropPagePV page;
    sheet.AddPage(&page);
    std::vector<std::pair<int, uid_t>> prompts;
    ui_.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        EXPECT_FALSE(page.GetHardwareId().empty());
        auto& keySound = *dynamic_cast<CComboBox*>(p.GetDlgItem(IDC_PV_KEY_SOUND));
        EXPECT_EQ(keySound.GetCount(), 2);
        EXPECT_EQ(keySound.GetCurSel(), 1);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "BeepOnSecurePin", 0), 1u);
        for (const int id : {IDC_PV_KEY_SOUND, IDC_PV_BLIND, IDC_PV_CONTRAST, IDC_PV_DIM_DESKTOP})
            EXPECT_TRUE(p.GetDlgItem(id)->IsWindowEnabled()) << id;
        // The vinta's display has no backlight.
        EXPECT_FALSE(p.GetDlgItem(IDC_PV_BACKLIGHT)->IsWindowVisible());
        EXPECT_NE(p.GetDlgItemText(IDC_PV_GROUP_DISPLAY).find("vinta"), std::string::npos)
            << p.GetDlgItemText(IDC_PV_GROUP_DISPLAY);
        Keep(d, "pv_page");
        // Contrast at its highest level: the service keeps it and sets the reader's display.
        EXPECT_TRUE(t::MoveSlider(p, IDC_PV_CONTRAST, 7));
        EXPECT_EQ(CPcScReaderMgr::GetDisplayContrast(page.GetHardwareId()), 6);
        EXPECT_TRUE(Eventually([&] { return Setting("contrast") == (6 - 6) * 8; })) << Setting("contrast");
        // The dimming position 3 is the service's value 180, which the prompt reads.
        EXPECT_TRUE(t::MoveSlider(p, IDC_PV_DIM_DESKTOP, 3));
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "DimDesktop", 0), 180u);
        EXPECT_TRUE(t::Click(p, IDC_PV_TEST));
        EXPECT_TRUE(Eventually([&] { return !(prompts = ProcessesOf(prompt_)).empty(); })) << vinta_.ServiceLog();
        // The page reads back what it set.
        sheet.SetActivePage(0);
        t::Click(sheet, IDCANCEL);
    });
    sheet.DoModal();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].second, users_.Uid(0)) << "the console user's prompt";
    std::ifstream cmdline("/proc/" + std::to_string(prompts[0].first) + "/cmdline");
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find(std::string("-p") + '\0' + "TEST"), std::string::npos) << arguments;
    // The prompt shows its test with the dimming set above.
    const fs::path log = root() / "c" / "logs" / "CARDSVC-UI.log";
    EXPECT_TRUE(Eventually([&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("Start Dialog in Mode <6>") != std::string::npos &&
               text.find("Gray Level switched off") == std::string::npos;
    })) << "no test dialog in " << log;
}

// The prompt never runs as root: a root that names root as its console user (what root's own `id -u`
// writes into console_uid) gets no prompt from the PIN-test link; the box says why in the window's
// language, German or English, and the service says it in its log and in the root's event log.
TEST_F(SettingsPagesServedTest, ThePinTestStartsNoPromptAsRootAndTheBoxSaysWhyInTheWindowsLanguage) {
    std::ofstream(root() / platform::kConsoleUidFile) << "0\n";
    for (const char* language : {"EN", "DE"}) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "LangID", language));
        ASSERT_TRUE(StartLanguageManager());
        CPropertySheet sheet("Personal settings");
        CPropPagePV page;
        sheet.AddPage(&page);
        ui_.OnNextDialog([&](CDialog&) {
            EXPECT_TRUE(t::Click(page, IDC_PV_TEST));
            t::Click(sheet, IDCANCEL);
        });
        sheet.DoModal();
    }
    std::vector<std::string> boxes;
    for (const auto& shown : ui_.MessageBoxes()) boxes.push_back(shown.text);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "The PIN prompt could not be shown:\n\nThe user at the screen is root (uid 0), and the PIN "
                         "prompt never runs as root.",
                         "Die PIN-Eingabe konnte nicht angezeigt werden:\n\nDer Benutzer am Bildschirm ist root (uid 0), "
                         "und die PIN-Eingabe l\xe4uft nie als root."}));
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "LangID", "EN"));
    EXPECT_TRUE(ProcessesOf(prompt_).empty());
    // The service's own words stay English, in its log and the event log.
    const std::string reason = "the console user is root (uid 0): the PIN prompt never runs as root";
    std::string logs;
    for (const auto& entry : fs::directory_iterator(root() / "c" / "logs")) {
        std::ifstream in(entry.path());
        logs += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(logs.find("UI-MGR: ## PIN prompt not shown: " + reason), std::string::npos) << logs;
    EXPECT_EQ(logs.find("UI-MGR: Prozess erfolgreich gestartet"), std::string::npos) << logs;
    std::ifstream events(root() / "log" / "eventlog.log");
    const std::string eventLog(std::istreambuf_iterator<char>(events), {});
    EXPECT_NE(eventLog.find("cardsvc: PIN prompt not shown: " + reason), std::string::npos) << eventLog;
}

// One rule for the service's settings, kept alike by the service and by the device manager: the
// reader at the user's own seat (key sound, support for the blind, dimming, display contrast, the PIN
// test) the console user and root may change; what applies to every user of the machine (language,
// reader names, the Plug-and-Play policy, a reader's suspension, the virtual serial port) root alone;
// a user who is not at the console neither. Each user runs the pages, the main window's start-up
// notices, the requests themselves and the registry editor in a program of their own; the pages offer only what the
// service will serve and say why the rest is disabled, the Plug-and-Play notice comes to root only,
// and no box comes.
TEST_F(SettingsPagesServedTest, EachSettingIsServedAndOfferedToTheUsersTheRuleAllows) {
    const char* scPnpKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP";
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, scPnpKey, "EnableScPnP", 1));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "CtxReaderNames", 1));
    // A dimmed desktop: the PIN test shows its prompt (with none it ends at once).
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "DimDesktop", 180));
    const std::vector<std::string> seat = {"SET_PARAM_KEY_EVENT", "SET_PARAM_OPT_BLIND", "SET_PARAM_DIM_DESKTOP",
                                           "CT_SET_DISPLAY_CONTRAST", "SHOW_PV_TEST_DLG"};
    const std::vector<std::string> machine = {"SET_PARAM_LANG_ID", "SET_PARAM_OPT_CTX_READER_NAMES", "ENABLE_SC_PNP",
                                              "CT_SUSPEND", "VIRT_SER_PORT_RESTART"};
    const std::vector<std::string> onPages = {"SET_PARAM_KEY_EVENT", "SET_PARAM_OPT_BLIND", "SET_PARAM_DIM_DESKTOP",
                                              "CT_SET_DISPLAY_CONTRAST", "SHOW_PV_TEST_DLG", "SET_PARAM_LANG_ID",
                                              "SET_PARAM_OPT_CTX_READER_NAMES"};
    const std::string scPnpNotice = GetLanguageManager().GetText("DLG_INFO_SCPNP_DLG_TITLE");
    struct Kind {
        const char* who;
        std::vector<std::string> asUser;
        bool seat;
        bool machine;
        int dimming;
        // What the machine keeps afterwards.
        DWORD dimmingAfter;
        const char* languageAfter;
        DWORD readerNamesAfter;
        DWORD scPnpAfter;
    };
    const std::vector<Kind> kinds = {
        {"the console user", {"--as-uid", std::to_string(users_.Uid(0))}, true, false, 100, 100, "EN", 1, 1},
        {"another local user", {"--as-uid", std::to_string(users_.Uid(1))}, false, false, 500, 100, "EN", 1, 1},
        {"root", {}, true, true, 700, 700, "DE", 0, 0},
    };
    for (const Kind& kind : kinds) {
        const fs::path report = root() / "rights_report.txt";
        fs::remove(report);
        std::ofstream(report).flush();
        ::chmod(report.c_str(), 0666);
        std::vector<std::string> args = kind.asUser;
        args.push_back(report.string());
        args.push_back(std::to_string(kind.dimming));
        testing_support::ChildProcess worker((testing_support::ChildProcess::OwnFolder() / "devcenter_rights_worker").string(),
                                             args);
        ASSERT_EQ(worker.Wait(120000), 0u) << kind.who;
        std::map<std::string, std::string> found;
        std::vector<std::string> boxes;
        std::ifstream in(report);
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            if (blank == std::string::npos) continue;
            if (line.rfind("box ", 0) == 0)
                boxes.push_back(line.substr(blank + 1));
            else if (line.rfind("service ", 0) == 0 || line.rfind("page ", 0) == 0 || line.rfind("kvreg ", 0) == 0)
                found[line.substr(0, line.find(' ', blank + 1))] = line.substr(line.find(' ', blank + 1) + 1);
            else
                found[line.substr(0, blank)] = line.substr(blank + 1);
        }
        SCOPED_TRACE(kind.who);
        for (const auto& [requests, may] : {std::pair{seat, kind.seat}, std::pair{machine, kind.machine}}) {
            for (const std::string& request : requests) {
                EXPECT_EQ(found["service " + request], may ? "1" : "0") << request;
                if (std::find(onPages.begin(), onPages.end(), request) != onPages.end()) {
                    EXPECT_EQ(found["page " + request], may ? "1" : "0") << request;
                }
            }
        }
        // The registry editor keeps the same rule for the machine's values.
        for (const char* value : {"SET_PARAM_LANG_ID", "ENABLE_SC_PNP"})
            EXPECT_EQ(found["kvreg " + std::string(value)], kind.machine ? "1" : "0") << value;
        EXPECT_EQ(found["personal-why"], kind.seat ? "-" : GetLanguageManager().GetText("DLG_PP_PV_NO_RIGHTS"));
        EXPECT_EQ(found["extras-why"], kind.machine ? "-" : GetLanguageManager().GetText("DLG_PP_EXTRA_NO_RIGHTS"));
        EXPECT_EQ(found["choose-key-sound"], kind.seat ? "1" : "0");
        EXPECT_EQ(found["click-pin-test"], kind.seat ? "1" : "0");
        EXPECT_EQ(found["choose-language"], kind.machine ? "1" : "0");
        EXPECT_EQ(found["notices"].find(scPnpNotice) != std::string::npos, kind.machine) << found["notices"];
        EXPECT_EQ(boxes, std::vector<std::string>{});
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "DimDesktop", 9), kind.dimmingAfter);
        EXPECT_EQ(registry_values::GetText(Root::Machine, kProductKey, "LangID", ""), kind.languageAfter);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "CtxReaderNames", 9), kind.readerNamesAfter);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, scPnpKey, "EnableScPnP", 9), kind.scPnpAfter);
    }
}

TEST_F(SettingsPagesServedTest, TheExtrasPageSwitchesTheReaderNamesAndDeletesTheStoredCredentialsAfterAsking) {
    const fs::path config = root() / "config";
    testing_support::ScopedEnv home("XDG_CONFIG_HOME", config.c_str());
    CInternetData stored;
    stored.m_strUser = "someone";
    stored.m_strPassword = "secret";
    ASSERT_TRUE(stored.Save()) << stored.GetProblem();
    testing_support::FakeClock clock;
    CPropertySheet sheet("Extras");
    CPropPageExtra page;
    sheet.AddPage(&page);
    ui_.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        EXPECT_TRUE(p.GetDlgItem(IDC_EXTRA_LANGUAGE)->IsWindowEnabled());
        EXPECT_EQ(dynamic_cast<CLabel*>(p.GetDlgItem(IDC_EXTRA_DELETE))->GetToolTip(),
                  "Deletes the user name and password you stored for the internet");
        Keep(d, "extras_page");
        // The old reader names off: the service is told both ways, and the wait for the new names
        // runs its 7.1 s on the test's clock.
        EXPECT_EQ(p.IsDlgButtonChecked(IDC_EXTRA_CTX_NAMES), BST_CHECKED);
        bool waited = false;
        ui_.OnNextDialog([&](CDialog& wait) {
            waited = wait.GetTemplateId() == IDD_WAIT_FOR_READER_CHANGE_NAMES;
            for (int step = 0; step < 200 && wait.IsRunning(); ++step) {
                clock.Advance(100);
                platform::ui::PumpWaitingMessages();
            }
            EXPECT_FALSE(wait.IsRunning());
        });
        EXPECT_TRUE(t::Click(p, IDC_EXTRA_CTX_NAMES));
        EXPECT_TRUE(waited);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "CtxReaderNames", 9), 1u);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, "FriendlyReaderNames", 9), 0u);
        EXPECT_EQ(p.IsDlgButtonChecked(IDC_EXTRA_CTX_NAMES), BST_UNCHECKED);
        // No keeps them, Yes deletes them; the link then says nothing is stored.
        ui_.AnswerNextMessageBox(IDNO);
        EXPECT_TRUE(t::Click(p, IDC_EXTRA_DELETE));
        EXPECT_TRUE(CInternetData().HasUser());
        ui_.AnswerNextMessageBox(IDYES);
        ui_.AnswerNextMessageBox(IDOK);
        EXPECT_TRUE(t::Click(p, IDC_EXTRA_DELETE));
        EXPECT_FALSE(t::Click(p, IDC_EXTRA_DELETE)) << "no link once nothing is stored";
        EXPECT_EQ(dynamic_cast<CLabel*>(p.GetDlgItem(IDC_EXTRA_DELETE))->GetToolTip(),
                  "Nothing is stored: no user name and no password.");
        t::Click(sheet, IDCANCEL);
    });
    sheet.DoModal();
    ASSERT_EQ(ui_.MessageBoxes().size(), 3u);
    EXPECT_EQ(ui_.MessageBoxes()[2].text, "The user name and password have been deleted.");
    CInternetData after;
    after.Load();
    EXPECT_FALSE(after.HasUser());
    EXPECT_TRUE(after.IsHttpAuthEnabled());
}

TEST_F(SettingsPagesServedTest, ThePortPageIsReadOnlyForAnotherLocalUser) {
    for (const char* line : {"Kavira KB", "Kavira USB"})
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + std::string(line), "Installed", 1));
    const std::string before = registry_values::GetText(Root::Machine, CReaderPortMgr::kPortsKey, "Port1", "-");
    const fs::path report = root() / "port_page_report.txt";
    std::ofstream(report).flush();
    ::chmod(report.c_str(), 0666);
    testing_support::ChildProcess worker((testing_support::ChildProcess::OwnFolder() / "devcenter_port_page_worker").string(),
                                         {"--as-uid", std::to_string(users_.Uid(0)), report.string()});
    ASSERT_EQ(worker.Wait(60000), 0u);
    std::map<std::string, std::string> found;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos) found[line.substr(0, blank)] = line.substr(blank + 1);
    }
    EXPECT_EQ(found["box-enabled"], "0");
    EXPECT_EQ(found["apply-link"], "0");
    EXPECT_EQ(found["apply-tip"], "Only an administrator can change this setting.");
    EXPECT_EQ(found["defaults-tip"], "Only an administrator can change this setting.");
    EXPECT_EQ(found["choose"], "0");
    EXPECT_EQ(found["click-apply"], "0");
    EXPECT_EQ(found["click-defaults"], "0");
    EXPECT_EQ(found["boxes"], "0");
    EXPECT_EQ(registry_values::GetText(Root::Machine, CReaderPortMgr::kPortsKey, "Port1", "-"), before);
}

// A text that is still a language key: the key's shape (capitals, digits, at least one "_"), or the
// language file's not-found text.
bool IsLanguageKey(const std::string& text) {
    static const std::regex key("[A-Z][A-Z0-9]*(_[A-Z0-9]+)+");
    return std::regex_match(text, key) || text.find("#Text Not Found#") != std::string::npos ||
           text.find("#error#") != std::string::npos;
}

// Every page of the sheet, each made active in turn, every control of its template and every entry
// of its lists, with the tabs: the texts that are keys, as "tab / control id: text".
std::vector<std::string> KeysShown(CPropertySheet& sheet) {
    std::vector<std::string> keys;
    for (int i = 0; i < sheet.GetPageCount(); ++i) {
        EXPECT_TRUE(t::ClickTab(sheet, i)) << i;
        const std::string tab = sheet.GetTabControl()->GetItemText(i);
        if (IsLanguageKey(tab)) keys.push_back("tab " + std::to_string(i) + ": " + tab);
        CPropertyPage* page = sheet.GetPage(i);
        for (const DialogControl& control : page->GetTemplate().controls) {
            CWnd* window = page->GetDlgItem(control.id);
            if (window == nullptr) continue;
            std::vector<std::string> texts{window->GetWindowText()};
            if (auto* box = dynamic_cast<CComboBox*>(window))
                for (int item = 0; item < box->GetCount(); ++item) texts.push_back(box->GetLBText(item));
            for (const std::string& text : texts)
                if (IsLanguageKey(text)) keys.push_back(tab + " / " + std::to_string(control.id) + ": " + text);
        }
    }
    return keys;
}

TEST(LanguageKeyShapeTest, KeysAndNotFoundTextsAreRecognisedAndTextsAreNot) {
    for (const char* key : {"DLG_PP_PV_ERR", "APP_NAME_NORMAL", "#Text Not Found#- DLG_X", "#error#"})
        EXPECT_TRUE(IsLanguageKey(key)) << key;
    for (const char* text : {"OK", "PC/SC:", "Port 1:", "USB", "Kavira vinta (a) USB 01", "VARNOX_x", ""})
        EXPECT_FALSE(IsLanguageKey(text)) << text;
}

TEST_F(SettingsPagesServedTest, EveryControlOfEveryPageShowsTextsInGermanAndEnglish) {
    // Every page this machine can have: two reader lines (ports), a GeldKarte machine, a remote session
    // (terminal-server pages).
    for (const char* line : {"Kavira KB", "Kavira USB"})
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + std::string(line), "Installed", 1));
    registry_values::WriteDword(Root::Machine, kProductKey, "vintaFlag", 1);
    registry_values::WriteDword(Root::Machine, kProductKey, "ForceWts", 1);
    ApplicationMode = kModeAbout;  // no start-up checks and their notices
    CKaviraStatusMonitorDlg window;
    std::vector<std::string> captions;
    ui_.OnNextDialog([&](CDialog& d) {
        CPropertySheet& sheet = window.GetSheet();
        for (int i = 0; i < sheet.GetPageCount(); ++i) captions.push_back(sheet.GetTabControl()->GetItemText(i));
        const int extras = [&] {
            for (int i = 0; i < sheet.GetPageCount(); ++i)
                if (sheet.GetPage(i)->GetTemplateId() == IDD_PP_EXTRA) return i;
            return -1;
        }();
        ASSERT_GE(extras, 0) << "the Extras page switches the language";
        EXPECT_EQ(KeysShown(sheet), std::vector<std::string>{}) << "English";
        for (const char* language : {"Deutsch", "English"}) {
            ASSERT_TRUE(t::ClickTab(sheet, extras));
            ASSERT_TRUE(t::ChooseComboText(*sheet.GetPage(extras), IDC_EXTRA_LANGUAGE, language));
            const std::string about = GetLanguageManager().GetText("DLG_PP_ABOUT_WND_TITLE");
            EXPECT_TRUE(PumpUntil([&] { return sheet.GetTabControl()->GetItemText(sheet.GetPageCount() - 1) == about; }))
                << language;
            EXPECT_EQ(KeysShown(sheet), std::vector<std::string>{}) << language;
            if (std::string(language) == "Deutsch") {
                EXPECT_EQ(GetLanguageManager().GetLanguageId(), "DE");
                EXPECT_EQ(d.GetDlgItemText(IDOK), "&Schlie\xdf" "en");
                for (int i = 0; i < sheet.GetPageCount(); ++i) {
                    t::ClickTab(sheet, i);
                    Keep(d, "main_window_de_" + std::to_string(sheet.GetPage(i)->GetTemplateId()));
                }
            }
        }
        EXPECT_EQ(GetLanguageManager().GetLanguageId(), "EN");
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            t::ClickTab(sheet, i);
            Keep(d, "main_window_en_" + std::to_string(sheet.GetPage(i)->GetTemplateId()));
        }
        t::Click(d, IDOK);
    });
    window.DoModal();
    ApplicationMode = kModeNormal;
    // The pages this walk covered.
    for (const char* page : {"Personal Settings", "Extras", "Ports", "Terminal Server", "About"})
        EXPECT_NE(std::find(captions.begin(), captions.end(), page), captions.end()) << page;
}

}  // namespace
