// The desktop's active window on a real X11 desktop: a virtual display (Xvfb) with a window manager
// (openbox) that publishes the active window. An application's window has the focus, a prompt's
// window takes it, and the application's is given back when the prompt is done; xdotool, a tool of
// the desktop's own, tells which window is active. Without such a desktop nothing is remembered.
#include "platform/ui/desktop_focus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_wait.h"
#include "testing/ui/desktop_program.h"
#include "testing/scoped_env.h"
#include "testing/ui/x11_screen.h"

// Last: its macros (None, Status) would meet the test framework's names.
#include <X11/Xlib.h>

namespace {

using testing_support::DesktopProgram;
using testing_support::Installed;

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The output of a command of the desktop's tools, its last line end cut.
std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class DesktopFocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "openbox", "xdotool"})
            if (!Installed(program)) {
                ASSERT_FALSE(testing_support::DesktopToolsRequired()) << program << " is not installed (scripts/deps.sh)";
                GTEST_SKIP() << program << " is not installed (scripts/deps.sh)";
            }
        // The server picks a free display and writes its number to the pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        server_ = std::make_unique<DesktopProgram>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        std::string number;
        for (std::optional<char> c; (c = testing_support::ReadByteWithin(fds[0])) && *c != '\n';) number += *c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb named no display within " << testing_support::kChildBound.count() << " ms";
        display_.emplace("DISPLAY", (":" + number).c_str());
        platform_.emplace("QT_QPA_PLATFORM", "xcb");
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        // Once it manages windows: one mapped before then would be lost, and never activated.
        windowManager_.emplace();
        ASSERT_TRUE(windowManager_->Running()) << windowManager_->Error();
    }
    void TearDown() override {
        if (x_ != nullptr) XCloseDisplay(x_);
        windowManager_.reset();
        server_.reset();
    }
    Window Map(const char* title) {
        const Window window = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 10, 10, 200, 100, 0, 0, 0);
        XStoreName(x_, window, title);
        XMapWindow(x_, window);
        XFlush(x_);
        return window;
    }
    std::string Active() { return Output("xdotool getactivewindow 2>/dev/null"); }
    // Activated as the user would click it, once the window manager has taken it in (bounded).
    bool Activate(Window window) {
        return Eventually([&] {
            Output("xdotool windowactivate --sync " + std::to_string(window) + " 2>/dev/null");
            return Active() == std::to_string(window);
        });
    }

    std::unique_ptr<DesktopProgram> server_;
    std::optional<testing_support::X11WindowManager> windowManager_;
    std::optional<testing_support::ScopedEnv> display_;
    std::optional<testing_support::ScopedEnv> platform_;
    Display* x_ = nullptr;
};

TEST_F(DesktopFocusTest, TheApplicationHasTheFocusAgainWhenThePromptIsDone) {
    const Window application = Map("Banking application");
    ASSERT_TRUE(Activate(application)) << Active();
    // Before the prompt shows: the application's window is the one to give back.
    const platform::ui::DesktopWindow remembered = platform::ui::ActiveDesktopWindow();
    EXPECT_EQ(remembered.id, application);
    EXPECT_EQ(remembered.title, "Banking application");
    // The prompt takes the focus for the PIN entry, and goes.
    const Window prompt = Map("PIN");
    ASSERT_TRUE(Activate(prompt)) << Active();
    XDestroyWindow(x_, prompt);
    XFlush(x_);
    EXPECT_TRUE(platform::ui::ActivateDesktopWindow(remembered.id));
    EXPECT_TRUE(Eventually([&] { return Active() == std::to_string(application); })) << Active();
}

TEST_F(DesktopFocusTest, WithoutAnX11DesktopNothingIsRememberedOrGivenBack) {
    const Window application = Map("Banking application");
    ASSERT_TRUE(Activate(application)) << Active();
    testing_support::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(platform::ui::ActiveDesktopWindow().id, 0u);
    EXPECT_FALSE(platform::ui::ActivateDesktopWindow(application));
    testing_support::ScopedEnv noDisplay("DISPLAY", "");
    testing_support::ScopedEnv xcb("QT_QPA_PLATFORM", "xcb");
    EXPECT_EQ(platform::ui::ActiveDesktopWindow().id, 0u);
}

}  // namespace
