// The device manager as a user reaches it: the program the desktop's menu starts (kavira-devcenter),
// on a virtual X display (Xvfb) with a window manager (openbox) and a blue desktop, in a root as the
// set-up makes it, with a simulated vinta and its card served by the PC/SC service. It runs as an
// ordinary local user: the console user (the user at the screen), and another local user who is not.
// The start-up notices are answered with Return (none may be the smart-card Plug-and-Play notice,
// whose OK changes the machine); then real mouse clicks (xdotool), each on the words where the
// screen shows them: "Test starten" until the "Testergebnis" box, the link to the extended reader
// settings and the box that says no program opens it, the personal settings page and the Extras
// page. Every tab of the sheet must show its words. The machine's settings on the Extras page are
// disabled for both, with the line why. The console user may change the settings of his seat: the
// key tone's drop-down list opens, and the link that shows the PIN prompt has the service start it
// as him, its reader picture on the dialog's background; once he is no longer the console user, the
// same link says why it shows nothing. The other user finds the seat's settings disabled, with the
// line why. Every window is read back from the X server, as it holds the screen and as a screenshot
// tool reads it window by window (xwd), and must be drawn there. KAVIRA_SCREENSHOT_DIR keeps each
// look as a PNG file.
#include <gtest/gtest.h>

#include <QApplication>

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/console_user.h"
#include "platform/ui/ui_application.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/served_vinta.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/ui/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ShownX11WindowsOf;
using testing_support::Within;
using testing_support::X11Window;

// What the titles of the program's main window and its boxes hold.
constexpr const char* kProgramTitle = "Ger\xc3\xa4temanager";
// The title of the smart-card Plug-and-Play notice, which only an administrator is offered.
constexpr const char* kScPnpNotice = "Chipkarten-Plug-and-Play";
// The tabs of the main window with a reader plugged, as the window's language names them.
constexpr const char* kTabs[] = {"Test", "Status", "Komponenten", "Support", "Pers\xc3\xb6nliche Einstellungen",
                                 "Extras", "Info"};
// The first words of the lines that say why a page's settings are disabled.
constexpr const char* kSeatWhy = "Nur der Benutzer am Bildschirm";
constexpr const char* kMachineWhy = "Sprache und Lesernamen gelten";

// Who runs the device manager: the user at the screen, or another local user.
enum class Who { TheConsoleUser, AnotherUser };

class DevcenterOnADesktopTest : public testing_support::TempRootTest, public ::testing::WithParamInterface<Who> {
protected:
    void SetUp() override {
        ASSERT_EQ(desktop_.Error(), "");
        ASSERT_TRUE(users_.Ok());
        ::chmod(root().c_str(), 0755);
        // The user's own home, as a login gives him one.
        fs::create_directories(home_);
        ASSERT_EQ(::chown(home_.c_str(), User(), users_.Gid(Index())), 0);
        ASSERT_TRUE(vinta_.Install()) << vinta_.Error();
        MakeConsoleUser(users_.Uid(0));
        ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
        // The words are found where the toolkit draws them, in this process's own drawing of them.
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
    }

    int Index() const { return GetParam() == Who::TheConsoleUser ? 0 : 1; }
    uid_t User() const { return users_.Uid(Index()); }
    void MakeConsoleUser(uid_t uid) const {
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << uid << "\n";
        ::chmod(console.c_str(), 0644);
    }

    // The service's and the system's logs, for failure messages.
    std::string Logs() const {
        std::string text;
        std::error_code error;
        for (const fs::path& folder : {root() / "c" / "logs", root() / "log"})
            for (const auto& entry : fs::directory_iterator(folder, error)) {
                std::ifstream in(entry.path());
                text += "--- " + entry.path().filename().string() + "\n" +
                        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\n";
            }
        return text;
    }
    static std::string Titles(const std::vector<X11Window>& windows) {
        std::string text;
        for (const X11Window& w : windows)
            text += " \"" + w.title + "\"" + (w.managed ? "" : " (unmanaged)");
        return text.empty() ? " none" : text;
    }
    // A window of the process the window manager manages, other than `besides`, whose title holds
    // `title` (any title when empty).
    static std::optional<X11Window> ManagedWindow(std::uint32_t pid, const std::string& title, unsigned long besides = 0) {
        for (const X11Window& w : ShownX11WindowsOf(pid))
            if (w.managed && w.id != besides && w.title.find(title) != std::string::npos) return w;
        return std::nullopt;
    }
    // Where the words show in the window now (above the line `above` of the screen when given);
    // nothing when they do not.
    static std::optional<QRect> Find(const X11Window& window, const char* words, bool link, int above = -1) {
        return Find(window, words, testing_support::DialogFont(link), above);
    }
    static std::optional<QRect> Find(const X11Window& window, const char* words, const QFont& font, int above = -1) {
        QRect area = window.area;
        if (above >= 0) area.setBottom(std::min(area.bottom(), above - 1));
        const std::optional<QRect> at = testing_support::FindText(testing_support::ReadX11Screen(area),
                                                                  QString::fromUtf8(words), font);
        if (!at) return std::nullopt;
        return at->translated(area.topLeft());
    }
    // Whether the words come into sight in the main window within the bound; its look kept as `name`
    // when they do not.
    static bool Shows(const X11Window& main, const char* words, bool link, const std::string& name) {
        const bool seen = Within(20s, [&] { return Find(main, words, link).has_value(); });
        if (!seen) testing_support::KeepX11Screen(testing_support::ReadX11Screen(main.area), name);
        return seen;
    }
    // Whether a list that drops down from the main window shows the words (within the bound).
    static std::optional<X11Window> ListShowing(std::uint32_t pid, const char* words, std::chrono::milliseconds bound) {
        std::optional<X11Window> list;
        Within(bound, [&] {
            for (const X11Window& w : ShownX11WindowsOf(pid))
                if (!w.managed && Find(w, words, false)) list = w;
            return list.has_value();
        });
        return list;
    }
    // Until the main window of the process is its only one the window manager manages: what it
    // opened (a box, the wait while the system's state is read) is gone.
    static void WaitAlone(std::uint32_t pid, const X11Window& main) {
        std::vector<X11Window> shown;
        ASSERT_TRUE(Within(90s, [&] {
            shown = ShownX11WindowsOf(pid);
            for (const X11Window& w : shown)
                if (w.managed && w.id != main.id) return false;
            return true;
        })) << "the main window never came alone; the windows:" << Titles(shown);
    }
    // A click on the words, once the main window is alone and they show in it (bounded).
    static void ClickOnWords(std::uint32_t pid, const X11Window& main, const char* words, bool link) {
        WaitAlone(pid, main);
        std::optional<QRect> at;
        const bool seen = Within(20s, [&] { return (at = Find(main, words, link)).has_value(); });
        if (!seen) testing_support::KeepX11Screen(testing_support::ReadX11Screen(main.area), "x11_devcenter_without_words");
        ASSERT_TRUE(seen) << "\"" << words << "\" is not to be seen in the main window";
        ASSERT_TRUE(testing_support::ClickAt(at->center()));
    }
    // A box of the process answered with Return, and gone.
    void Answer(std::uint32_t pid, const X11Window& box) {
        ASSERT_TRUE(testing_support::PressKey("Return", box.id));
        EXPECT_TRUE(Within(20s, [&] {
            for (const X11Window& w : ShownX11WindowsOf(pid))
                if (w.id == box.id) return false;
            return true;
        })) << "the box \"" << box.title << "\" stayed after Return";
    }

    // What of the PIN prompt's dialog left of and beside its imitated display is black (every
    // channel under 8, which the dialog's background never is): the reader picture's place. The
    // display is the widest black area (its background); empty when nothing there is black.
    static std::string BlackBesideTheDisplay(const QImage& image) {
        const auto black = [&image](int x, int y) {
            const QRgb p = image.pixel(x, y);
            return qRed(p) < 8 && qGreen(p) < 8 && qBlue(p) < 8;
        };
        int left = -1, top = -1, longest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0, run = 0; x < image.width(); ++x) {
                run = black(x, y) ? run + 1 : 0;
                if (run > longest) longest = run, left = x - run + 1, top = y;
            }
        if (longest < image.width() / 3) return "no imitated display to be seen";
        // Its top: the first row black from its left edge on for most of its width.
        for (int y = 0; y < top; ++y) {
            int run = 0;
            for (int x = left; x < image.width() && black(x, y); ++x) ++run;
            if (run * 10 >= longest * 9) {
                top = y;
                break;
            }
        }
        // Beside it on the left, from its top down, short of its frame.
        int count = 0, total = 0;
        for (int y = top; y < image.height(); ++y)
            for (int x = 0; x < left - 4; ++x, ++total) count += black(x, y) ? 1 : 0;
        if (total == 0) return "no room left of the imitated display";
        if (count * 100 > total) return std::to_string(count) + " of the " + std::to_string(total) +
                                         " pixels beside the imitated display are black";
        return {};
    }

    // Made before the root's system host starts: it takes the display from the first program that
    // uses the root, and passes it on to the service and the prompt.
    testing_support::X11Desktop desktop_{1024, 768};
    // The console user and another local user.
    testing_support::SystemUsers users_{2};
    fs::path home_ = root() / "home";
    testing_support::ServedVinta vinta_{root()};
    // A link to a web page finds no program on this desktop to open it: the device manager says so in a box.
    fs::path noPrograms_ = [this] {
        fs::create_directories(root() / "no-programs");
        return root() / "no-programs";
    }();
    testing_support::ScopedEnv browser_{"BROWSER", "false"};
    testing_support::ScopedEnv dataHome_{"XDG_DATA_HOME", noPrograms_.c_str()};
    testing_support::ScopedEnv dataDirs_{"XDG_DATA_DIRS", noPrograms_.c_str()};
};

TEST_P(DevcenterOnADesktopTest, EveryWindowAUserClicksOpenIsDrawn) {
    const bool atTheScreen = GetParam() == Who::TheConsoleUser;
    // Started as the user, in his own home, with the test's environment (its root and display).
    testing_support::ChildProcess manager(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(User()), "--regid=" + std::to_string(users_.Gid(Index())), "--clear-groups",
         "env", "HOME=" + home_.string(), (testing_support::ChildProcess::OwnFolder() / "kavira-devcenter").string()});
    ASSERT_TRUE(manager.Started());
    const std::uint32_t pid = manager.Pid();
    std::vector<std::string> notDrawn;
    auto check = [&notDrawn](const X11Window& window, const std::string& name) {
        if (std::string why = testing_support::NotDrawnWithin(window.area, name); !why.empty()) notDrawn.push_back(why);
    };

    // The start-up notices (modal boxes, titled by their subject), each answered with Return, until
    // the main window (itself modal, titled as the program) is there with none. Only they are
    // answered: Return in a window that waits for nothing (the wait while the system's state is
    // read), or in the main window, would reach the main window's default button and end the program.
    std::optional<X11Window> main;
    std::vector<X11Window> shown;
    std::vector<std::string> notices;
    ASSERT_TRUE(Within(60s, [&] {
        shown = ShownX11WindowsOf(pid);
        main.reset();
        bool boxes = false;
        for (const X11Window& w : shown) {
            const bool program = w.title.find(kProgramTitle) != std::string::npos;
            if (w.managed && program) main = w;
            if (!w.modal || program) continue;
            boxes = true;
            if (std::find(notices.begin(), notices.end(), w.title) == notices.end()) notices.push_back(w.title);
            check(w, "devcenter_notice_" + std::to_string(notices.size()));
            testing_support::PressKey("Return", w.id);
        }
        return main && !boxes;
    })) << "the device manager's main window did not come; its windows:" << Titles(shown) << "\n" << Logs();
    for (const std::string& notice : notices)
        EXPECT_EQ(notice.find(kScPnpNotice), std::string::npos) << "a notice whose OK changes the machine: " << notice;
    WaitAlone(pid, *main);
    check(*main, "devcenter_main");

    // Every tab shows its words, above the first page's link.
    ASSERT_TRUE(Shows(*main, "Test starten", true, "x11_devcenter_without_test_link"));
    const int pageTop = Find(*main, "Test starten", true)->top();
    for (const char* tab : kTabs)
        EXPECT_TRUE(Find(*main, tab, false, pageTop).has_value()) << "the tab \"" << tab << "\" is not to be seen";
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(main->area), "x11_devcenter_tabs");

    // The reader test, run by its link on the first page, ends in its result box.
    ClickOnWords(pid, *main, "Test starten", true);
    std::optional<X11Window> result;
    ASSERT_TRUE(Within(90s, [&] { return (result = ManagedWindow(pid, "Testergebnis")).has_value(); }))
        << "no \"Testergebnis\" box; the device manager's windows:" << Titles(ShownX11WindowsOf(pid));
    check(*result, "devcenter_test_result");
    Answer(pid, *result);

    // The extended reader settings' page: nothing on this desktop opens it, and a box titled as the
    // program says so (the wait while the Status page reads the system's state again may come too).
    ClickOnWords(pid, *main, "Erweiterte Lesereinstellungen", true);
    std::optional<X11Window> box;
    ASSERT_TRUE(Within(30s, [&] { return (box = ManagedWindow(pid, kProgramTitle, main->id)).has_value(); }))
        << "no box after the link to the extended reader settings; the windows:" << Titles(ShownX11WindowsOf(pid));
    check(*box, "devcenter_ext_config_box");
    Answer(pid, *box);

    // The machine's settings (language, reader names) are an administrator's: disabled, with the line why.
    ClickOnWords(pid, *main, "Extras", false);
    WaitAlone(pid, *main);
    EXPECT_TRUE(Shows(*main, kMachineWhy, false, "x11_devcenter_extras_without_why")) << "the Extras page says not why";
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(main->area), "x11_devcenter_extras");

    // The personal settings: the line why shows for the other user only.
    ClickOnWords(pid, *main, "Pers\xc3\xb6nliche Einstellungen", false);
    WaitAlone(pid, *main);
    ASSERT_TRUE(Shows(*main, "PIN-Eingabe zum Test anzeigen", atTheScreen, "x11_devcenter_no_pv_page"))
        << "the page of the personal settings did not come";
    if (atTheScreen)
        EXPECT_FALSE(Find(*main, kSeatWhy, false).has_value()) << "the console user is told he may not change his seat's settings";
    else
        EXPECT_TRUE(Shows(*main, kSeatWhy, false, "x11_devcenter_pv_without_why")) << "the line why the seat's settings are disabled";
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(main->area), "x11_devcenter_personal_settings");
    if (!atTheScreen) {
        // The PIN test's words are no link for him: a click on them starts no prompt.
        std::optional<QRect> test;
        ASSERT_TRUE(Within(20s, [&] { return (test = Find(*main, "PIN-Eingabe zum Test anzeigen", false)).has_value(); }))
            << "the PIN test's words are not to be seen as plain words";
        ASSERT_TRUE(testing_support::ClickAt(test->center()));
        const fs::path promptProgram = root() / "c" / "Windows" / "System32" / "cardprompt";
        EXPECT_FALSE(Within(5s, [&] {
            return testing_support::ProcessOfProgram(promptProgram) != 0 || ManagedWindow(pid, "", main->id).has_value();
        })) << "the click on the PIN test's words did something; the windows:" << Titles(ShownX11WindowsOf(pid));
        for (const std::string& why : notDrawn) ADD_FAILURE() << why;
        return;
    }
    // The key tone's drop-down list opens.
    std::optional<QRect> tone;
    ASSERT_TRUE(Within(20s, [&] {
        for (const char* choice : {"Kein Tastenton", "Tastenton \xc3\xbc" "ber die Soundkarte",
                                   "Tastenton \xc3\xbc" "ber den internen Lautsprecher"})
            if ((tone = Find(*main, choice, false))) return true;
        return false;
    })) << "the key tone's drop-down list is not to be seen";
    WaitAlone(pid, *main);
    ASSERT_TRUE(testing_support::ClickAt(tone->center()));
    const std::optional<X11Window> list = ListShowing(pid, "Kein Tastenton", 20s);
    ASSERT_TRUE(list) << "the key tone's list did not open; the windows:" << Titles(ShownX11WindowsOf(pid));
    check(*list, "devcenter_key_tone_list");
    ASSERT_TRUE(testing_support::PressKey("Escape"));
    EXPECT_TRUE(Within(20s, [&] {
        for (const X11Window& w : ShownX11WindowsOf(pid))
            if (w.id == list->id) return false;
        return true;
    })) << "the list stayed open after Escape";

    // The PIN prompt for a test: the service starts it as the console user, on this desktop.
    ClickOnWords(pid, *main, "PIN-Eingabe zum Test anzeigen", true);
    const fs::path promptProgram = root() / "c" / "Windows" / "System32" / "cardprompt";
    std::uint32_t prompt = 0;
    ASSERT_TRUE(Within(60s, [&] { return (prompt = testing_support::ProcessOfProgram(promptProgram)) != 0; }))
        << "the prompt did not start; the device manager's windows:" << Titles(ShownX11WindowsOf(pid)) << "\n" << Logs();
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(prompt)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, users_.Uid(0)) << "the prompt runs as the console user";
    // Its window: the dialog over the dimmed desktop, made by the prompt's own connection to the X
    // server (the server says whose it is, not the window's properties).
    std::optional<X11Window> dialog;
    ASSERT_TRUE(Within(60s, [&] {
        for (const X11Window& w : ShownX11WindowsOf(prompt))
            if (w.managed && w.area.width() < desktop_.Screen().width()) dialog = w;
        return dialog.has_value();
    })) << "the prompt's window never showed; the prompt's windows:" << Titles(ShownX11WindowsOf(prompt));
    check(*dialog, "devcenter_pin_prompt");
    // The reader picture, left of the imitated display, lies on the dialog's background: no black
    // band where the picture is smaller than its place.
    const QImage prompted = testing_support::ReadX11Screen(dialog->area);
    EXPECT_EQ(BlackBesideTheDisplay(prompted), "");
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(desktop_.Screen()), "x11_devcenter_pin_prompt_screen");
    // The test's prompt ends by itself after its ten seconds.
    if (!testing_support::ProcessReapedWithin(prompt, 60s)) {
        ADD_FAILURE() << "the PIN test's prompt did not end by itself";
        ::kill(static_cast<pid_t>(prompt), SIGKILL);
    }

    // He is no longer the user at the screen: the link, still offered, says why it shows nothing,
    // and the page then shows his seat's settings disabled, with the line why.
    MakeConsoleUser(users_.Uid(1));
    ClickOnWords(pid, *main, "PIN-Eingabe zum Test anzeigen", true);
    std::optional<X11Window> why;
    ASSERT_TRUE(Within(30s, [&] { return (why = ManagedWindow(pid, kProgramTitle, main->id)).has_value(); }))
        << "no box after the PIN test's link; the windows:" << Titles(ShownX11WindowsOf(pid)) << "\n" << Logs();
    check(*why, "devcenter_pin_test_not_at_screen");
    // A box's words are drawn in the desktop's own font.
    EXPECT_TRUE(Within(20s, [&] { return Find(*why, "Sie sind nicht mehr der Benutzer am Bildschirm.", QApplication::font()).has_value(); }))
        << "the box says not that he is no longer the user at the screen";
    Answer(pid, *why);
    EXPECT_TRUE(Shows(*main, kSeatWhy, false, "x11_devcenter_pv_without_why")) << "the page says not why";
    EXPECT_EQ(testing_support::ProcessOfProgram(promptProgram), 0u) << "a prompt started for a user away from the screen";

    for (const std::string& why : notDrawn) ADD_FAILURE() << why;
}

INSTANTIATE_TEST_SUITE_P(Users, DevcenterOnADesktopTest, ::testing::Values(Who::TheConsoleUser, Who::AnotherUser),
                         [](const ::testing::TestParamInfo<Who>& info) {
                             return info.param == Who::TheConsoleUser ? "TheConsoleUser" : "AnotherUser";
                         });

}  // namespace
