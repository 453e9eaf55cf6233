// The desktop's active window, whichever program it belongs to, where an X11 desktop's window manager
// publishes it (the root window's _NET_ACTIVE_WINDOW): remembered before a prompt takes the focus and
// given back when it closes. Without such a desktop (no display, the off-screen platform, no window
// manager) nothing is remembered and giving back does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace platform::ui {

struct DesktopWindow {
    std::uint64_t id = 0;  // 0: none
    std::string title;
};

// The window the window manager has made active now; none without such a desktop.
DesktopWindow ActiveDesktopWindow();
// Asks the window manager to make that window active again (as a pager or task bar does); false
// when there is no such desktop or no window.
bool ActivateDesktopWindow(std::uint64_t id);

}  // namespace platform::ui
