// The device manager as a user reaches it: the program the desktop's menu starts (kavira-devcenter),
// on a virtual X display (Xvfb) with a window manager (openbox) and a blue desktop, in a root as the
// set-up makes it, with a simulated vinta and its card served by the PC/SC service. The start-up
// notices are answered with Return; then real mouse clicks (xdotool), each on the words where the
// screen shows them: "Test starten" until the "Testergebnis" box, the link to the extended reader
// settings and the box that says no program opens it, the drop-down list of the key tone, and on the
// personal settings page the link that shows the PIN prompt, which the service starts as the console
// user (a second local user). Every window is read back from the X server, as it holds the screen and
// as a screenshot tool reads it window by window (xwd), and must be drawn there.
// KAVIRA_SCREENSHOT_DIR keeps each look as a PNG file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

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

class DevcenterOnADesktopTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(desktop_.Error(), "");
        ASSERT_TRUE(users_.Ok());
        ::chmod(root().c_str(), 0755);
        ASSERT_TRUE(vinta_.Install()) << vinta_.Error();
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << users_.Uid(0) << "\n";
        ::chmod(console.c_str(), 0644);
        ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
        // The words are found where the toolkit draws them, in this process's own drawing of them.
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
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
    // Where the words show in the window now; nothing when they do not.
    static std::optional<QRect> Find(const X11Window& window, const char* words, bool link) {
        const std::optional<QRect> at = testing_support::FindText(testing_support::ReadX11Screen(window.area),
                                                                  QString::fromUtf8(words), testing_support::DialogFont(link));
        if (!at) return std::nullopt;
        return at->translated(window.area.topLeft());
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

    // Made before the root's system host starts: it takes the display from the first program that
    // uses the root, and passes it on to the service and the prompt.
    testing_support::X11Desktop desktop_{1024, 768};
    testing_support::SystemUsers users_{1};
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

TEST_F(DevcenterOnADesktopTest, EveryWindowAUserClicksOpenIsDrawn) {
    testing_support::ChildProcess manager((testing_support::ChildProcess::OwnFolder() / "kavira-devcenter").string(), {});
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
    int notices = 0;
    ASSERT_TRUE(Within(60s, [&] {
        shown = ShownX11WindowsOf(pid);
        main.reset();
        bool boxes = false;
        for (const X11Window& w : shown) {
            const bool program = w.title.find(kProgramTitle) != std::string::npos;
            if (w.managed && program) main = w;
            if (!w.modal || program) continue;
            boxes = true;
            check(w, "devcenter_notice_" + std::to_string(++notices));
            testing_support::PressKey("Return", w.id);
        }
        return main && !boxes;
    })) << "the device manager's main window did not come; its windows:" << Titles(shown) << "\n" << Logs();
    WaitAlone(pid, *main);
    check(*main, "devcenter_main");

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

    // The personal settings: their tab, then the key tone's drop-down list opened and closed again.
    ClickOnWords(pid, *main, "Pers\xc3\xb6nliche Einstellungen", false);
    WaitAlone(pid, *main);
    const bool page = Within(20s, [&] { return Find(*main, "PIN-Eingabe zum Test anzeigen", true).has_value(); });
    if (!page) testing_support::KeepX11Screen(testing_support::ReadX11Screen(main->area), "x11_devcenter_no_pv_page");
    ASSERT_TRUE(page) << "the page of the personal settings did not come";
    std::optional<QRect> tone;
    ASSERT_TRUE(Within(20s, [&] {
        for (const char* choice : {"Kein Tastenton", "Tastenton \xc3\xbc" "ber die Soundkarte",
                                   "Tastenton \xc3\xbc" "ber den internen Lautsprecher"})
            if ((tone = Find(*main, choice, false))) return true;
        return false;
    })) << "the key tone's drop-down list is not to be seen";
    WaitAlone(pid, *main);
    ASSERT_TRUE(testing_support::ClickAt(tone->center()));
    std::optional<X11Window> list;
    ASSERT_TRUE(Within(20s, [&] {
        for (const X11Window& w : ShownX11WindowsOf(pid))
            if (!w.managed && Find(w, "Kein Tastenton", false)) list = w;
        return list.has_value();
    })) << "the key tone's list did not open; the windows:" << Titles(ShownX11WindowsOf(pid));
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
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(desktop_.Screen()), "x11_devcenter_pin_prompt_screen");
    ::kill(static_cast<pid_t>(prompt), SIGKILL);
    EXPECT_TRUE(testing_support::ProcessReapedWithin(prompt, 30s));

    for (const std::string& why : notDrawn) ADD_FAILURE() << why;
}

}  // namespace
