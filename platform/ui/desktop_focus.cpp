#include "platform/ui/desktop_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::ui {
namespace {

// A connection of its own to the desktop the process's windows use, none where that is no X11
// display (the off-screen platform draws into memory even when a display is named).
std::unique_ptr<Display, int (*)(Display*)> OpenDesktop() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if ((platform != nullptr && std::strncmp(platform, "xcb", 3) != 0) || display == nullptr || *display == '\0')
        return {nullptr, XCloseDisplay};
    return {XOpenDisplay(display), XCloseDisplay};
}

// The property's bytes of one item of `format` bits, as Xlib returns them (32-bit items as longs).
bool ReadProperty(Display* display, Window window, const char* name, Atom type, unsigned long& value) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return false;
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &items, &after, &data) !=
            Success ||
        data == nullptr)
        return false;
    const bool ok = actualType == type && format == 32 && items == 1;
    if (ok) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return ok;
}

std::string Title(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    std::string title;
    if (netName != None && utf8 != None) {
        Atom actualType = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, netName, 0, 64, False, utf8, &actualType, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            if (actualType == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            title = name;
            XFree(name);
        }
    }
    return title.substr(0, 255);
}

}  // namespace

DesktopWindow ActiveDesktopWindow() {
    DesktopWindow active;
    auto display = OpenDesktop();
    if (!display) return active;
    unsigned long window = 0;
    if (ReadProperty(display.get(), DefaultRootWindow(display.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW, window) &&
        window != 0) {
        active.id = window;
        active.title = Title(display.get(), static_cast<Window>(window));
    }
    return active;
}

bool ActivateDesktopWindow(std::uint64_t id) {
    if (id == 0) return false;
    auto display = OpenDesktop();
    if (!display) return false;
    const Atom activate = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", True);
    if (activate == None) return false;  // no window manager that publishes the active window
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(id);
    event.xclient.message_type = activate;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked for by a pager: the user's own choice, no focus-stealing rule applies
    event.xclient.data.l[1] = CurrentTime;
    const Window root = DefaultRootWindow(display.get());
    const Status sent =
        XSendEvent(display.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display.get());
    return sent != 0;
}

}  // namespace platform::ui
