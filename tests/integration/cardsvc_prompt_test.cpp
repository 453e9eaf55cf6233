// The PC/SC service's prompt end to end: a PIN typed on the simulated vinta through
// VERIFY_PIN_DIRECT reaches the recording prompt program, which the service started as the console
// user, as its start word, the reader's key words and the stop word with the card's answer; and the
// real prompt shows a PIN typed on a pinpad with a display mask by mask, with the reader's prompt. In a
// root as the set-up makes it, the device manager's PIN test request puts the prompt's window on the
// desktop, and the smart-card PnP policy request runs the policy tool and writes the policy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/registry.h"
#include "platform/base/console_user.h"
#include "testing/child_process.h"
#include "testing/installed_card_service.h"
#include "testing/scoped_env.h"
#include "testing/sim_usb_root.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/ui/x11_screen.h"
#include "testing/web_server.h"

namespace {

namespace fs = std::filesystem;

class CardsvcPromptTest : public testing_support::TempRootTest {
protected:
    // The helper's answer and prompt lines after a PIN entry with `pin` on a card whose PIN is 1234.
    std::vector<std::string> Run(const std::string& pin, const char* model = "vinta", const char* program = "kvpromptrecorder") {
        EXPECT_TRUE(users_.Ok());
        EXPECT_TRUE(sim_.Start()) << sim_.Error();
        const auto reader = sim_.Plug(model);
        EXPECT_TRUE(reader) << sim_.Error();
        if (!reader) return {};
        EXPECT_TRUE(sim_.Control().InsertCard(*reader, "processor"));
        const fs::path report = root() / "report.txt";
        testing_support::ChildProcess helper((testing_support::ChildProcess::OwnFolder() / "cardsvc_prompt_demo_helper").string(),
                                             {std::to_string(*reader), std::to_string(users_.Uid(0)), pin, report.string(), program});
        EXPECT_EQ(helper.Wait(240000), 0u);
        std::vector<std::string> lines;
        std::ifstream in(report);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("prompt: ", 0) == 0 || line.rfind("answer: ", 0) == 0 ||
                (std::string(program) == "cardprompt" &&
                 (line.rfind("kvsim keys", 0) == 0 || line.rfind("the reader's display", 0) == 0)))
                lines.push_back(line);
        return lines;
    }

    // The desktop the host passes on to the service and its prompts, and where the prompts keep
    // their screens (the caller's folder when given, which the console user must be able to write).
    testing_support::ScopedEnv qpa_{"QT_QPA_PLATFORM", "offscreen"};
    fs::path shots_ = [this] {
        if (const char* given = std::getenv("KAVIRA_SCREENSHOT_DIR")) return fs::path(given);
        const fs::path folder = root() / "shots";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 01777);
        return folder;
    }();
    testing_support::ScopedEnv shotsEnv_{"KAVIRA_SCREENSHOT_DIR", shots_.c_str()};
    testing_support::SystemUsers users_{1};
    testing_support::SimUsbRoot sim_;
};

TEST_F(CardsvcPromptTest, APinTypedOnTheVintaReachesThePromptWordByWord) {
    const std::vector<std::string> lines = Run("1234");
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // The vinta shows the PIN entry itself (class 3): start and stop words of that kind, a masked
    // key word per digit and the OK key, then the pipe closed after the stop word.
    const std::vector<std::string> words(lines.begin() + std::min<std::size_t>(lines.size(), 2), lines.end());
    EXPECT_EQ(words, (std::vector<std::string>{"prompt: word F0010000", words.size() > 1 ? words[1] : "",
                                               "prompt: word 10100000", "prompt: word 10100000",
                                               "prompt: word 10100000", "prompt: word 10100000",
                                               "prompt: word 10100002", "prompt: word 20040000", "prompt: closed"}))
        << text;
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "answer: 0x00000000 90 00 ") << text;
    EXPECT_EQ(lines[1].rfind("prompt: start uid=" + std::to_string(users_.Uid(0)) + " [-p] [\\\\.\\pipe\\user\\", 0), 0u)
        << "as the console user, the pipe in the service user's folder\n" << text;
    EXPECT_NE(lines[1].find("[-r] [Kavira vinta USB 01]"), std::string::npos) << text;
    EXPECT_EQ(lines[3].rfind("prompt: word 20038032 F230", 0), 0u) << "the entry's start word with its TLV data\n" << text;
}

TEST_F(CardsvcPromptTest, ThePromptShowsAMaskPerDigitWithTheReadersPrompt) {
    const std::vector<std::string> lines = Run("1234", "pinpad-a", "cardprompt");
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // The reader's display after each digit has as many stars as the prompt shows masks.
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0], "the reader's display: \"Ihre PIN bitte\" / \"\"") << text;
    for (int digit = 1; digit <= 4; ++digit)
        EXPECT_EQ(lines[digit], "kvsim keys 1 " + std::to_string(digit) + ": the reader shows \"" + std::string(digit, '*') +
                                    "\", the prompt " + std::to_string(digit) + " mask(s)")
            << text;
    // The CT-API answer: its addresses and result ahead of the card's 90 00.
    EXPECT_EQ(lines[5], "answer: 0x00000000 00 02 00 90 00 ") << text;
    EXPECT_EQ(lines[6], "prompt: description \"Ihre PIN bitte\"") << "the reader's prompt line\n" << text;
    EXPECT_EQ(lines[7], "prompt: ended") << "the stop closed it\n" << text;
    // The prompt kept the screen after each word (the desktop dimmed, the prompt on it).
    std::size_t shots = 0;
    for (const auto& entry : std::filesystem::directory_iterator(shots_))
        shots += entry.path().filename().string().rfind("cardprompt_", 0) == 0 ? 1 : 0;
    EXPECT_GE(shots, 4u) << text;
}

// A root exactly as the set-up makes it, its service started, a virtual X display (Xvfb) as the desktop the
// host passes on to the service and the programs it starts as the console user.
class SetUpRootOnADisplayTest : public testing_support::TempRootTest {
protected:
    SetUpRootOnADisplayTest() {
        // Before the host starts. The server picks a free display and writes its number first.
        const fs::path output = root() / "xvfb.out";
        if (!xvfb_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, output)) return;
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.empty() && xvfb_.Running() && std::chrono::steady_clock::now() < end) {
            std::ifstream in(output);
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (number.empty()) return;
        display_.emplace("DISPLAY", (":" + number).c_str());
        xcb_.emplace("QT_QPA_PLATFORM", "xcb");
        // A window manager frames the windows, as on a user's desktop.
        windowManager_.emplace();
    }
    void SetUp() override {
        ASSERT_TRUE(display_.has_value()) << "Xvfb did not start (scripts/packages.d/ui.txt)";
        ASSERT_TRUE(windowManager_ && windowManager_->Running()) << "openbox did not start (scripts/packages.d/ui.txt)";
        ASSERT_TRUE(users_.Ok());
        ::chmod(root().c_str(), 0755);
        ASSERT_TRUE(service_.Install()) << service_.Error();
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << users_.Uid(0) << "\n";
        ::chmod(console.c_str(), 0644);
        ASSERT_TRUE(service_.Start()) << service_.Error();
    }
    static std::string Output(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            std::array<char, 256> buffer{};
            while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
            ::pclose(pipe);
        }
        return out;
    }
    // The first window on the display of the process, empty when it has none (xdotool reads the display).
    static std::string WindowOf(std::uint32_t pid) {
        const std::string out =
            Output("timeout 10 xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
        return out.substr(0, out.find('\n'));
    }
    // Where the process's windows lie on the screen (the dim cover over the whole screen among them).
    static std::vector<QRect> WindowsOf(std::uint32_t pid) {
        std::vector<QRect> windows;
        std::istringstream ids(Output("timeout 10 xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
        for (std::string id; std::getline(ids, id);) {
            // Where the window lies on the screen (inside the window manager's frame).
            std::istringstream info(Output("timeout 10 xwininfo -id " + id + " 2>/dev/null"));
            std::map<std::string, int> values;
            for (std::string line; std::getline(info, line);)
                if (const auto colon = line.rfind(':'); colon != std::string::npos)
                    values[line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '))] =
                        std::atoi(line.c_str() + colon + 1);
            if (values["Width"] > 0 && values["Height"] > 0)
                windows.emplace_back(values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                                     values["Height"]);
        }
        return windows;
    }
    // The service's logs, for failure messages and its log lines.
    std::string Logs() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root() / "c" / "logs", error)) {
            std::ifstream in(entry.path());
            text += "--- " + entry.path().filename().string() + "\n" +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\n";
        }
        return text;
    }
    template <typename Condition>
    static bool Within(std::chrono::seconds bound, Condition condition) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    testing_support::ServerProcess xvfb_;
    std::optional<testing_support::ScopedEnv> display_;
    std::optional<testing_support::ScopedEnv> xcb_;
    std::optional<testing_support::X11WindowManager> windowManager_;
    testing_support::SystemUsers users_{1};
    testing_support::InstalledCardService service_{root()};
};

TEST_F(SetUpRootOnADisplayTest, ThePinTestRequestShowsThePromptsWindow) {
    ASSERT_TRUE(CPcScReaderMgr::ShowPvTestDialog()) << Logs();
    // The set-up put the prompt beside the service: the service starts it from there as the console user.
    const fs::path prompt = root() / "c" / "Windows" / "System32" / "cardprompt";
    std::uint32_t pid = 0;
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return (pid = testing_support::ProcessOfProgram(prompt)) != 0; }))
        << Logs();
    struct stat info {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, users_.Uid(0)) << "the prompt runs as the console user";
    std::string window;
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return !(window = WindowOf(pid)).empty(); }))
        << "the prompt's window never showed on the display";
    // What the user sees there, read back from the X server: the prompt drawn, its text on it, over
    // the dimmed desktop (the cover fills the screen; the prompt is the smaller window); also as a
    // screenshot tool reads the screen, window by window (xwd), where it lies over the cover.
    QImage seen;
    testing_support::ScreenLook look;
    const bool drawn = Within(std::chrono::seconds(30), [&] {
        for (const QRect& area : WindowsOf(pid)) {
            if (area.width() >= 800 && area.height() >= 600) continue;
            seen = testing_support::ReadX11Screen(area);
            look = testing_support::LookAt(seen);
            if (!look.Drawn()) continue;
            seen = testing_support::ReadX11ScreenAsScreenshotTool(area);
            look = testing_support::LookAt(seen);
            if (look.Drawn()) return true;
        }
        return false;
    });
    testing_support::KeepX11Screen(seen, "x11_cardprompt_test");
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(QRect(0, 0, 800, 600)), "x11_cardprompt_test_screen");
    EXPECT_TRUE(drawn) << "the prompt's window is not drawn on the screen: " << look.Text();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The service reaps the prompt it started: no zombie waits for its next start.
    EXPECT_TRUE(testing_support::ProcessReapedWithin(pid, std::chrono::seconds(30)));
}

// A prompt that cannot be shown says why: in the service's log, and to the device manager's test.
TEST_F(SetUpRootOnADisplayTest, ThePinTestSaysWhyWhenNobodyIsAtTheScreen) {
    // A console_uid that names nobody (and no seat is asked then).
    std::ofstream(root() / platform::kConsoleUidFile) << "nobody\n";
    std::string notShown;
    std::string kind;
    ASSERT_TRUE(CPcScReaderMgr::ShowPvTestDialog(&notShown, &kind)) << Logs();
    EXPECT_NE(notShown.find("nobody is logged in at the screen"), std::string::npos) << notShown;
    // The kind a window says in its own language.
    EXPECT_EQ(kind, "NO_CONSOLE_USER");
    EXPECT_NE(Logs().find("UI-MGR: ## PIN prompt not shown: nobody is logged in at the screen"), std::string::npos)
        << Logs();
    // Also where a user finds it without the service's log switched on.
    std::ifstream events(root() / "log" / "eventlog.log");
    const std::string eventLog(std::istreambuf_iterator<char>(events), {});
    EXPECT_NE(eventLog.find("cardsvc: PIN prompt not shown: nobody is logged in at the screen"), std::string::npos)
        << eventLog;
}

TEST_F(SetUpRootOnADisplayTest, ThePnpPolicyRequestRunsThePolicyToolAndWritesThePolicy) {
    // Answered "policy set" only when the policy tool of the install folder started.
    CPcScReaderMgr::EnableScPnp(1);
    DWORD value = 0;
    EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
        return CRegistry(HKEY_LOCAL_MACHINE).ReadDword("SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP", "EnableScPnP", value);
    })) << Logs();
    EXPECT_EQ(value, 1u);
    EXPECT_NE(Logs().find("SetPolicy executed"), std::string::npos) << Logs();
    // The policy tool and the policy update it started end at once; the service reaps both.
    const std::uint32_t service = testing_support::ProcessOfProgram(root() / "c" / "Windows" / "System32" / "cardsvc");
    ASSERT_NE(service, 0u);
    std::vector<std::uint32_t> zombies;
    EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return (zombies = testing_support::ZombieChildrenOf(service)).empty(); }))
        << zombies.size() << " ended children of the service not reaped";
}

// The same root whose host was started without a display, or with one that does not answer: the
// prompt cannot be shown, and the service says why.
class SetUpRootWithoutADisplayTest : public testing_support::TempRootTest {
protected:
    // Before the host starts: it takes the environment of the first program that uses the root.
    void StartWith(const char* display) {
        display_.emplace("DISPLAY", display);
        wayland_.emplace("WAYLAND_DISPLAY", nullptr);
        xcb_.emplace("QT_QPA_PLATFORM", "xcb");
        ASSERT_TRUE(users_.Ok());
        ::chmod(root().c_str(), 0755);
        ASSERT_TRUE(service_.Install()) << service_.Error();
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << users_.Uid(0) << "\n";
        ::chmod(console.c_str(), 0644);
        ASSERT_TRUE(service_.Start()) << service_.Error();
    }
    std::string Logs() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root() / "c" / "logs", error)) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\n";
        }
        return text;
    }

    std::optional<testing_support::ScopedEnv> display_;
    std::optional<testing_support::ScopedEnv> wayland_;
    std::optional<testing_support::ScopedEnv> xcb_;
    testing_support::SystemUsers users_{1};
    testing_support::InstalledCardService service_{root()};
};

TEST_F(SetUpRootWithoutADisplayTest, NoDisplayNamedWhereTheHostStarted) {
    StartWith(nullptr);
    std::string notShown;
    std::string kind;
    ASSERT_TRUE(CPcScReaderMgr::ShowPvTestDialog(&notShown, &kind)) << Logs();
    EXPECT_NE(notShown.find("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos) << notShown;
    EXPECT_EQ(kind, "NO_DISPLAY");
    EXPECT_NE(Logs().find("UI-MGR: ## PIN prompt not shown: cardprompt ended at once (exit code 3): no display"),
              std::string::npos)
        << Logs();
}

TEST_F(SetUpRootWithoutADisplayTest, ADisplayThatDoesNotAnswer) {
    StartWith(":4711");
    std::string notShown;
    std::string kind;
    ASSERT_TRUE(CPcScReaderMgr::ShowPvTestDialog(&notShown, &kind)) << Logs();
    EXPECT_NE(notShown.find("cardprompt ended at once (exit code 3): the display could not be reached"), std::string::npos)
        << notShown;
    EXPECT_EQ(kind, "NO_SCREEN");
    EXPECT_NE(Logs().find("UI-MGR: ## PIN prompt not shown: cardprompt ended at once"), std::string::npos) << Logs();
}

}  // namespace
