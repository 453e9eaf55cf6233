// What a user sees on a real X11 desktop: a virtual display (Xvfb) with a window manager (openbox),
// the screen read back from the X server itself (not the program's own rendering of its widgets),
// both as a whole and window by window as screenshot tools read it (xwd).
// A program's main window runs modally; from within its loop it opens each kind of window a
// program of the suite opens there (a message box, a modal dialog, a property sheet, a drop-down
// list), from a timer and from a real click (xdotool), and each must be drawn on the screen: its
// pixels not all of one colour, its text there.
// KAVIRA_SCREENSHOT_DIR keeps each screen read back as a PNG file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/combo_box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/ui_application.h"
#include "testing/child_wait.h"
#include "testing/ui/desktop_program.h"
#include "testing/scoped_env.h"
#include "testing/ui/x11_desktop.h"
#include "testing/ui/x11_screen.h"

namespace {

using testing_support::DesktopProgram;
using testing_support::Installed;

// How long a window may take to come up, and a click to be answered, on a loaded machine; every
// wait of a test together stays well short of the test runner's time-out.
constexpr auto kWindowBound = std::chrono::seconds(30);

constexpr int kLabel = 100;
constexpr int kList = 101;
constexpr int kLink = 102;

DialogTemplate Template(int id, const std::string& title) {
    return {id,
            title,
            200,
            90,
            {{ControlKind::Static, kLabel, "Reader test: the reader answered", 8, 8, 180, 10},
             {ControlKind::DropDownList, kList, "", 8, 24, 120, 60},
             {ControlKind::Label, kLink, "Start the test", 8, 50, 80, 10},
             {ControlKind::DefPushButton, IDOK, "OK", 140, 70, 50, 14}}};
}

class Page : public CPropertyPage {
public:
    Page() : CPropertyPage(Template(201, "Personal settings"), "Personal settings") {}
};

class DesktopPaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "openbox", "xdotool", "xwd"})
            if (!Installed(program)) {
                ASSERT_FALSE(testing_support::DesktopToolsRequired()) << program << " is not installed (scripts/deps.sh)";
                GTEST_SKIP() << program << " is not installed (scripts/deps.sh)";
            }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        server_ = std::make_unique<DesktopProgram>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        // The server writes its display's number once it takes clients.
        std::string number;
        for (std::optional<char> c; (c = testing_support::ReadByteWithin(fds[0])) && *c != '\n';) number += *c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb named no display within " << testing_support::kChildBound.count() << " ms";
        display_.emplace("DISPLAY", (":" + number).c_str());
        platform_.emplace("QT_QPA_PLATFORM", "xcb");
        windowManager_.emplace();
        ASSERT_TRUE(windowManager_->Running()) << windowManager_->Error();
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
    }
    void TearDown() override {
        // The application stays for the process (the toolkit's own rule); its windows are gone, and
        // so are the test's timers, which a window that ended early may have left running.
        timers_.reset();
        windowManager_.reset();
        server_.reset();
    }

    // Watches the screen where `window()` (looked up again each time) shows, from the loop that runs
    // it, until it is drawn or the bound went by; then records what was seen under `name` and calls
    // `close`. The check runs inside the program's own loop, as the user's look does.
    void WatchThenClose(const std::string& name, std::function<QWidget*()> window, std::function<void()> close) {
        auto* timer = new QTimer(timers_.get());
        const auto start = std::chrono::steady_clock::now();
        QObject::connect(timer, &QTimer::timeout, [=, this] {
            QWidget* shown = window();
            const bool late = std::chrono::steady_clock::now() - start > kWindowBound;
            if (shown == nullptr || !shown->isVisible()) {
                if (!late) return;
                seen_[name] = "never shown within " + std::to_string(kWindowBound.count()) + " s";
            } else {
                // Settled: drawn now and still a second later would be the same; a window is given
                // a moment after it is first drawn, and the check looks at the last screen. The
                // screen as the server holds it and as a screenshot tool reads it must both show it.
                const QImage image = testing_support::ReadX11Screen(shown->geometry());
                const QImage asTool = testing_support::ReadX11ScreenAsScreenshotTool(shown->geometry());
                const testing_support::ScreenLook look = testing_support::LookAt(image);
                const testing_support::ScreenLook toolLook = testing_support::LookAt(asTool);
                if (!(look.Drawn() && toolLook.Drawn()) && !late) return;
                testing_support::KeepX11Screen(image, "x11_" + name);
                testing_support::KeepX11Screen(asTool, "x11_" + name + "_xwd");
                testing_support::KeepX11Screen(testing_support::ReadX11Screen(QRect(0, 0, 800, 600)), "x11_" + name + "_screen");
                seen_[name] = !look.Drawn()       ? "not drawn: " + look.Text()
                              : !toolLook.Drawn() ? "not drawn as a screenshot tool reads it: " + toolLook.Text()
                                                  : "drawn";
            }
            timer->stop();
            timer->deleteLater();
            close();
        });
        timer->start(200);
    }

    // A real click of the first mouse button at the middle of `widget`, sent to the X server by
    // another program (xdotool) while this one runs its loop, once the screen shows the widget's
    // window on top there (a window not yet mapped, or one still going away over it, would take the
    // click); then `answered` (asked in the loop) must hold within the bound. Where either did not
    // come, `failed` is told which; a click lost so would leave the test waiting for good.
    void ClickOn(QWidget* widget, const std::string& what, std::function<bool()> answered,
                 std::function<void(const std::string&)> failed) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        const unsigned long window = widget->window()->winId();
        const std::string where = what + " at " + std::to_string(at.x()) + "," + std::to_string(at.y());
        const std::string bound = std::to_string(kWindowBound.count()) + " s";
        auto* timer = new QTimer(timers_.get());
        auto since = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        auto clicked = std::make_shared<bool>(false);
        QObject::connect(timer, &QTimer::timeout, [=, this] {
            const bool late = std::chrono::steady_clock::now() - *since > kWindowBound;
            if (!*clicked) {
                if (TopWindowAt(at) != window) {
                    if (!late) return;
                    timer->stop();
                    failed("no click: the screen did not show the window of " + where + " on top within " + bound);
                    return;
                }
                clicks_.push_back(std::make_unique<DesktopProgram>(std::vector<std::string>{
                    "xdotool", "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}));
                *clicked = true;
                *since = std::chrono::steady_clock::now();
                return;
            }
            const bool done = answered();
            if (!done && !late) return;
            timer->stop();
            if (!done) failed("the click on " + where + " was not answered within " + bound);
        });
        timer->start(100);
    }

    // The window the screen shows on top at that point (the X server's own id of it), 0 for none.
    static unsigned long TopWindowAt(QPoint at) {
        unsigned long top = 0;
        for (const testing_support::X11Window& shown : testing_support::ShownX11Windows())
            if (shown.area.contains(at)) top = shown.id;
        return top;
    }

    std::unique_ptr<QObject> timers_ = std::make_unique<QObject>();
    std::vector<std::unique_ptr<DesktopProgram>> clicks_;
    std::unique_ptr<DesktopProgram> server_;
    std::optional<testing_support::X11WindowManager> windowManager_;
    std::optional<testing_support::ScopedEnv> display_;
    std::optional<testing_support::ScopedEnv> platform_;
    std::map<std::string, std::string> seen_;
};

// The main window: a modal dialog that, once it runs, opens the other windows one after the other
// from its own loop, each watched on the screen and closed again.
class MainWindow : public CDialog {
public:
    explicit MainWindow(std::function<void(MainWindow&)> run, std::function<void()> linkClicked = {})
        : CDialog(Template(200, "Device manager")), m_run(std::move(run)), m_linkClicked(std::move(linkClicked)) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(kLink))) link->SetLink(TRUE, TRUE);
        if (auto* list = dynamic_cast<CComboBox*>(GetDlgItem(kList))) {
            list->AddString("Deutsch");
            list->AddString("English");
            list->SetCurSel(0);
        }
        SetTimer(1, 300);
        return TRUE;
    }
    void OnTimer(UINT_PTR id) override {
        KillTimer(id);
        m_run(*this);
    }
    BOOL OnCommand(int id) override {
        if (id == kLink && m_linkClicked) {
            m_linkClicked();
            return TRUE;
        }
        return CDialog::OnCommand(id);
    }

private:
    std::function<void(MainWindow&)> m_run;
    std::function<void()> m_linkClicked;
};

// The message box that runs now, null while none does (the main window is modal too).
QWidget* RunningMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

void AnswerMessageBox() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(QMessageBox::Ok);
}

QWidget* WindowTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

// The window of a drop-down list's open list, null while it is closed.
QWidget* ListOf(QComboBox* combo) {
    QWidget* popup = combo->view() != nullptr ? combo->view()->window() : nullptr;
    return popup != nullptr && popup != combo->window() ? popup : nullptr;
}

TEST_F(DesktopPaintTest, EveryWindowOpenedFromTheRunningLoopIsDrawnOnTheScreen) {
    MainWindow main([this](MainWindow& window) {
        // The main window itself, as the user sees it before anything else opens.
        WatchThenClose("main_window", [] { return WindowTitled("Device manager"); }, [] {});
        // A message box from the running loop (the reader test's result).
        WatchThenClose("message_box", RunningMessageBox, AnswerMessageBox);
        AfxMessageBox("Testergebnis: the reader answered every command", MB_OK | MB_ICONINFORMATION);

        // A modal dialog of the system's own.
        CDialog nested(Template(300, "Download error"));
        WatchThenClose("modal_dialog", [] { return WindowTitled("Download error"); }, [&nested] { nested.EndDialog(IDOK); });
        nested.DoModal();

        // A property sheet with a page.
        CPropertySheet sheet("Properties", &window);
        Page page;
        sheet.AddPage(&page);
        WatchThenClose("property_sheet", [] { return WindowTitled("Properties"); }, [&sheet] { sheet.EndDialog(IDCANCEL); });
        sheet.DoModal();

        // The drop-down list of the main window, opened as a click opens it.
        auto* combo = qobject_cast<QComboBox*>(window.GetDlgItem(kList)->GetWidget());
        WatchThenClose(
            "drop_down_list",
            [combo] { return ListOf(combo); },
            [combo, &window] {
                combo->hidePopup();
                window.EndDialog(IDOK);
            });
        combo->showPopup();
    });
    main.DoModal();
    for (const char* name : {"main_window", "message_box", "modal_dialog", "property_sheet", "drop_down_list"})
        EXPECT_EQ(seen_[name], "drawn") << name;
}

// What a user reaches with the mouse: a click on a link opens a message box (the reader test's
// result) and, once that is answered, a click on the drop-down list opens its list. A step that does
// not come (a window not drawn, a click not answered) ends the main window with what was missing.
TEST_F(DesktopPaintTest, EveryWindowOpenedByARealClickIsDrawnOnTheScreen) {
    CComboBox* combo = nullptr;
    MainWindow* mainWindow = nullptr;
    bool linkClicked = false;
    const auto giveUp = [&](const std::string& name, const std::string& why) {
        seen_[name] = why;
        if (mainWindow != nullptr) mainWindow->EndDialog(IDOK);
    };
    MainWindow main(
        [&](MainWindow& window) {
            mainWindow = &window;
            combo = dynamic_cast<CComboBox*>(window.GetDlgItem(kList));
            WatchThenClose("clicked_main_window", [] { return WindowTitled("Device manager"); }, [&, this] {
                if (seen_["clicked_main_window"] != "drawn") {
                    giveUp("clicked_message_box", "no click: the main window was not drawn");
                    return;
                }
                ClickOn(
                    window.GetDlgItem(kLink)->GetWidget(), "the link", [&] { return linkClicked; },
                    [&](const std::string& why) { giveUp("clicked_message_box", why); });
            });
        },
        [&] {
            linkClicked = true;
            WatchThenClose("clicked_message_box", RunningMessageBox, AnswerMessageBox);
            AfxMessageBox("Testergebnis: the reader answered every command", MB_OK | MB_ICONINFORMATION);
            auto* list = qobject_cast<QComboBox*>(combo->GetWidget());
            WatchThenClose(
                "clicked_drop_down_list",
                [list] { return ListOf(list); },
                [list, &mainWindow] {
                    list->hidePopup();
                    mainWindow->EndDialog(IDOK);
                });
            ClickOn(
                list, "the drop-down list",
                [list] {
                    QWidget* open = ListOf(list);
                    return open != nullptr && open->isVisible();
                },
                [&](const std::string& why) { giveUp("clicked_drop_down_list", why); });
        });
    main.DoModal();
    for (const char* name : {"clicked_main_window", "clicked_message_box", "clicked_drop_down_list"})
        EXPECT_EQ(seen_.count(name) != 0 ? seen_[name] : "not reached", "drawn") << name;
}

}  // namespace
