// A virtual X11 desktop as a user has one: an X server of its own (Xvfb) on a free display, named in
// DISPLAY (with the toolkit's X11 platform) while the object lives, a window manager (openbox) and a
// desktop that is not black, so that a window left black shows against it. And what a test does
// there as the user: the windows on the screen with the process that made them (as the X server
// knows it, not as the program says), words found where they are drawn, real clicks and keys
// (xdotool).
#pragma once

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/ui/desktop_program.h"
#include "testing/ui/x11_screen.h"

namespace testing_support {

class X11Desktop {
public:
    // Starts the server with a screen of that size (96 dots an inch), the window manager, and fills the
    // desktop blue. Error() says what failed (empty when all runs).
    X11Desktop(int width, int height);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    const std::string& Error() const { return error_; }
    QRect Screen() const { return {0, 0, width_, height_}; }

private:
    int width_;
    int height_;
    std::string error_;
    std::unique_ptr<DesktopProgram> server_;
    std::optional<ScopedEnv> display_;
    std::optional<ScopedEnv> platform_;
    std::optional<X11WindowManager> windowManager_;
};

// A window on the screen of DISPLAY: a window the window manager manages (a program's main window,
// a dialog, a box) or one it leaves alone (a drop-down list's open list, a tool tip, a cover over the
// whole screen), with where it lies, its title and the process of the X client that made it.
struct X11Window {
    unsigned long id = 0;
    QRect area;
    std::string title;
    std::uint32_t pid = 0;
    bool managed = false;
    // A modal dialog or box (it says so to the window manager): one that waits for an answer.
    bool modal = false;
};
// The windows that show now (mapped and viewable), bottom to top.
std::vector<X11Window> ShownX11Windows();
// Those of one process.
std::vector<X11Window> ShownX11WindowsOf(std::uint32_t pid);

void DesktopPause();
// Polls `condition` every 100 ms until it holds or `bound` went by.
template <typename Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        DesktopPause();
    }
    return true;
}

// Where `text` shows in `image` as the toolkit draws it in `font` (dark or coloured on a light
// background): its rectangle in the image's coordinates; nothing when it is not drawn there.
std::optional<QRect> FindText(const QImage& image, const QString& text, const QFont& font);
// The font the suite's dialogs draw their controls' texts in (8 points of the desktop's dialog face);
// a link's is underlined.
QFont DialogFont(bool link = false);

// A click of the first mouse button at that point of the screen, as the user makes it (xdotool);
// the pointer then leaves for the desktop's corner, so that no tool tip comes up over what the click
// opened. False when xdotool failed.
bool ClickAt(QPoint at);
// A key pressed (xdotool's name for it: "Return", "Escape") in the window, activated first; without
// a window, where the keyboard is now (a drop-down list's open list holds it).
bool PressKey(const std::string& key, unsigned long window = 0);

// What a window shows, read back as the X server holds it and as a screenshot tool reads it (xwd):
// drawn when both show it drawn (see ScreenLook), polled until then or the bound; each look kept
// (KeepX11Screen) under `name`. Empty when drawn, else what was seen.
std::string NotDrawnWithin(const QRect& area, const std::string& name,
                           std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace testing_support
