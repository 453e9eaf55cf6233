// The PC/SC service's prompt end to end: a PIN typed on the simulated vinta through
// VERIFY_PIN_DIRECT reaches the recording prompt program, which the service started as the console
// user, as its start word, the reader's key words and the stop word with the card's answer; and the
// real prompt shows a PIN typed on a pinpad with a display mask by mask, with the reader's prompt. In a
// root as the set-up makes it, the device manager's PIN test request puts the prompt's window on the
// desktop (a click on the dimmed desktop's X takes the cover away, the prompt stays), and the
// smart-card PnP policy request runs the policy tool and writes the policy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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
#include "platform/ui/ui_application.h"
#include "testing/ui/x11_desktop.h"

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

// The prompt's windows on the screen, as the X server knows whose they are: the cover over the whole
// screen (the dimmed desktop) and the dialog over it.
std::optional<testing_support::X11Window> CoverOf(std::uint32_t pid) {
    for (const auto& w : testing_support::ShownX11WindowsOf(pid))
        if (w.area.width() >= 800 && w.area.height() >= 600) return w;
    return std::nullopt;
}
std::optional<testing_support::X11Window> PromptWindowOf(std::uint32_t pid) {
    for (const auto& w : testing_support::ShownX11WindowsOf(pid))
        if (w.managed && w.area.width() < 800) return w;
    return std::nullopt;
}
using testing_support::Within;

// A root exactly as the set-up makes it, its service started, a virtual X display (Xvfb) with a window
// manager as the desktop the host passes on to the service and the programs it starts as the console user.
class SetUpRootOnADisplayTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(desktop_.Error(), "") << "(scripts/packages.d/ui.txt)";
        ASSERT_TRUE(users_.Ok());
        ::chmod(root().c_str(), 0755);
        ASSERT_TRUE(service_.Install()) << service_.Error();
        const fs::path console = root() / platform::kConsoleUidFile;
        std::ofstream(console) << users_.Uid(0) << "\n";
        ::chmod(console.c_str(), 0644);
        ASSERT_TRUE(service_.Start()) << service_.Error();
    }
    // The PIN test's prompt, started by the service from beside it (where the set-up put it) as the
    // console user; 0 when none came.
    std::uint32_t PromptOfThePinTest() {
        if (!CPcScReaderMgr::ShowPvTestDialog()) return 0;
        const fs::path prompt = root() / "c" / "Windows" / "System32" / "cardprompt";
        std::uint32_t pid = 0;
        Within(std::chrono::seconds(60), [&] { return (pid = testing_support::ProcessOfProgram(prompt)) != 0; });
        return pid;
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

    // Before the host starts: it takes the display from the first program that uses the root.
    testing_support::X11Desktop desktop_{800, 600};
    testing_support::SystemUsers users_{1};
    testing_support::InstalledCardService service_{root()};
};

TEST_F(SetUpRootOnADisplayTest, ThePinTestRequestShowsThePromptsWindow) {
    const std::uint32_t pid = PromptOfThePinTest();
    ASSERT_NE(pid, 0u) << Logs();
    struct stat info {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, users_.Uid(0)) << "the prompt runs as the console user";
    // What the user sees there, read back from the X server: the prompt drawn, its text on it, over
    // the dimmed desktop (the cover fills the screen; the prompt is the smaller window); also as a
    // screenshot tool reads the screen, window by window (xwd), where it lies over the cover.
    std::optional<testing_support::X11Window> prompt;
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return (prompt = PromptWindowOf(pid)).has_value(); }))
        << "the prompt's window never showed on the display";
    if (prompt) {
        EXPECT_EQ(testing_support::NotDrawnWithin(prompt->area, "cardprompt_test"), "");
    }
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(desktop_.Screen()), "x11_cardprompt_test_screen");
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The service reaps the prompt it started: no zombie waits for its next start.
    EXPECT_TRUE(testing_support::ProcessReapedWithin(pid, std::chrono::seconds(30)));
}

// The dimmed desktop's "X" takes the cover away; the prompt stays, and so does its process.
TEST_F(SetUpRootOnADisplayTest, TheDimmedDesktopsXTakesTheCoverAwayAndLeavesThePromptUp) {
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    const std::uint32_t pid = PromptOfThePinTest();
    ASSERT_NE(pid, 0u) << Logs();
    std::optional<testing_support::X11Window> cover, prompt;
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
        return (cover = CoverOf(pid)).has_value() && (prompt = PromptWindowOf(pid)).has_value();
    })) << "the prompt and the cover over the desktop never both showed";
    // The button in the cover's top left corner, found where it is drawn and clicked as the user does.
    const QRect corner(cover->area.topLeft(), QSize(80, 80));
    std::optional<QRect> x;
    ASSERT_TRUE(Within(std::chrono::seconds(20), [&] {
        return (x = testing_support::FindText(testing_support::ReadX11Screen(corner), "X", testing_support::DialogFont()))
            .has_value();
    })) << "no \"X\" in the cover's corner";
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(desktop_.Screen()), "x11_cardprompt_dim_before_x");
    ASSERT_TRUE(testing_support::ClickAt(x->translated(corner.topLeft()).center()));
    // Until the cover goes; the prompt ends its test by itself some seconds on, and takes the cover
    // with it: a cover that waits for that went with the prompt, not by the click.
    std::optional<testing_support::X11Window> coverAfter, after;
    Within(std::chrono::seconds(20), [&] {
        coverAfter = CoverOf(pid);
        after = PromptWindowOf(pid);
        return !coverAfter || !after;
    });
    testing_support::KeepX11Screen(testing_support::ReadX11Screen(desktop_.Screen()), "x11_cardprompt_dim_after_x");
    EXPECT_FALSE(coverAfter.has_value()) << "the cover stayed after a click on its X";
    ASSERT_TRUE(after.has_value()) << "the cover did not go before the prompt did";
    EXPECT_EQ(after->id, prompt->id);
    EXPECT_EQ(testing_support::NotDrawnWithin(after->area, "cardprompt_without_cover"), "");
    EXPECT_FALSE(testing_support::ProcessEndsWithin(pid, std::chrono::milliseconds(500))) << "the prompt ended";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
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
