// The screen of a real X11 desktop as a user sees it: read back from the X server that DISPLAY names
// (not the program's own rendering of its widgets), and the window manager that frames the windows.
// For the tests that check what is drawn there; KAVIRA_SCREENSHOT_DIR keeps each look as a PNG file.
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QRect>
#include <string>

namespace testing_support {

// openbox on the display DISPLAY names, started and ended (and collected) with the object; Running
// once it takes the windows mapped on the screen into its frames (a bounded wait in the
// constructor), else Error() says what did not come.
class X11WindowManager {
public:
    X11WindowManager();
    ~X11WindowManager();
    X11WindowManager(const X11WindowManager&) = delete;
    X11WindowManager& operator=(const X11WindowManager&) = delete;
    bool Running() const { return running_; }
    const std::string& Error() const { return error_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
    std::string error_;
};

// Part of the screen (root-window coordinates) as the X server holds it; null when it cannot be read.
QImage ReadX11Screen(const QRect& area);

// The same part as a screenshot tool reads it (xwd -root): window by window, each group of windows
// that share a visual and colormap from its own window. Windows of the program that keep a visual or
// colormap apart from the desktop's read back black there where one lies over another, though the
// screen shows them; null when xwd is missing or fails.
QImage ReadX11ScreenAsScreenshotTool(const QRect& area);

// What a look at a window found: a window drawn has its light background (a tenth of it at least)
// and dark text on it; one never drawn (black) has neither.
struct ScreenLook {
    int light = 0;
    int dark = 0;
    int total = 0;
    bool Drawn() const { return total > 0 && light * 10 >= total && dark >= 20 && dark * 10 < total * 9; }
    std::string Text() const;
};
ScreenLook LookAt(const QImage& image);

// Keeps the image as "<name>.png" in KAVIRA_SCREENSHOT_DIR when that is set.
void KeepX11Screen(const QImage& image, const std::string& name);

}  // namespace testing_support
