#include "testing/ui/x11_desktop.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

// Last: its macros (None, Status) would meet other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testing_support {
namespace {

// The process of the X client that made `window`, as the server knows it from the client's
// connection (X-Resource QueryClientIds with the pid mask); 0 when the server cannot tell.
std::uint32_t ClientPidOf(xcb_connection_t* connection, std::uint32_t window) {
    static xcb_extension_t resource = {"X-Resource", 0};
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &resource);
    if (extension == nullptr || !extension->present) return 0;
    // The request: major and minor opcode (QueryClientIds, 4), length, one spec: the client that owns
    // the window, asked for its pid (mask 2).
    std::uint32_t request[4] = {0, 1, window, 2};
    const std::uint8_t minor = 4;
    std::memcpy(reinterpret_cast<std::uint8_t*>(request) + 1, &minor, 1);
    iovec parts[3] = {{}, {}, {request, sizeof request}};
    const xcb_protocol_request_t header = {1, &resource, minor, 0};
    const unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &header);
    xcb_generic_error_t* error = nullptr;
    auto* reply = static_cast<std::uint8_t*>(xcb_wait_for_reply(connection, sequence, &error));
    std::free(error);
    if (reply == nullptr) return 0;
    // The reply: 32 bytes with the number of ids at 8, then each id: client, mask, length in bytes, value.
    std::uint32_t pid = 0;
    std::uint32_t count = 0;
    std::memcpy(&count, reply + 8, 4);
    std::uint32_t words = 0;
    std::memcpy(&words, reply + 4, 4);
    const std::size_t end = 32 + std::size_t(words) * 4;
    std::size_t at = 32;
    for (std::uint32_t i = 0; i < count && at + 12 <= end; ++i) {
        std::uint32_t mask = 0, length = 0;
        std::memcpy(&mask, reply + at + 4, 4);
        std::memcpy(&length, reply + at + 8, 4);
        if (mask == 2 && length == 4 && at + 16 <= end) std::memcpy(&pid, reply + at + 12, 4);
        at += 12 + length;
    }
    std::free(reply);
    return pid;
}

std::string TitleOf(Display* x, Window window) {
    const Atom name = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(x, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* plain = nullptr;
        if (XFetchName(x, window, &plain) != 0 && plain != nullptr) {
            title = plain;
            XFree(plain);
        }
    }
    return title;
}

// Whether the window's state for the window manager holds _NET_WM_STATE_MODAL.
bool Modal(Display* x, Window window) {
    const Atom state = XInternAtom(x, "_NET_WM_STATE", False);
    const Atom modal = XInternAtom(x, "_NET_WM_STATE_MODAL", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == modal;
        XFree(data);
    }
    return found;
}

bool HasProperty(Display* x, Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(x, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                        &after, &data) == Success &&
                     type != 0;
    if (data != nullptr) XFree(data);
    return has;
}

// The client window inside a window manager's frame: the first window below it with WM_STATE.
Window ClientIn(Display* x, Window frame, Atom wmState, int depth) {
    if (HasProperty(x, frame, wmState)) return frame;
    if (depth == 0) return 0;
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(x, frame, &rootReturn, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) found = ClientIn(x, children[i], wmState, depth - 1);
        if (children != nullptr) XFree(children);
    }
    return found;
}

// Runs a desktop tool under a bound; true when it ended with 0.
bool Run(const std::string& command) { return std::system(("timeout 20 " + command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

X11Desktop::X11Desktop(int width, int height) : width_(width), height_(height) {
    for (const char* program : {"Xvfb", "openbox", "xdotool", "xwd"})
        if (!Installed(program)) {
            error_ = std::string(program) + " is not installed (scripts/packages.d/ui.txt)";
            return;
        }
    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = "no pipe";
        return;
    }
    // The server picks a free display and writes its number on the pipe.
    server_ = std::make_unique<DesktopProgram>(std::vector<std::string>{
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
        std::to_string(width) + "x" + std::to_string(height) + "x24", "-dpi", "96", "-nolisten", "tcp"});
    ::close(fds[1]);
    // Its start (the keymap compiled, the fonts read) takes well under a second on a quiet machine and
    // half a minute and more on one that runs the suites twice at once: the bound is the window
    // manager's, for a server that never comes.
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto left = [&deadline] {
        return static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    while (::poll(&wait, 1, left()) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not start";
        return;
    }
    display_.emplace("DISPLAY", (":" + number).c_str());
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    windowManager_.emplace();
    if (!windowManager_->Running()) {
        error_ = windowManager_->Error();
        return;
    }
    // A blue desktop: the server's own is black, where a window that was never drawn would not show.
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        error_ = "the display does not answer";
        return;
    }
    XSetWindowBackground(x, DefaultRootWindow(x), 0x3A6EA5);
    XClearWindow(x, DefaultRootWindow(x));
    XCloseDisplay(x);
}

X11Desktop::~X11Desktop() {
    windowManager_.reset();
    server_.reset();
}

std::vector<X11Window> ShownX11Windows() {
    std::vector<X11Window> shown;
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return shown;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const Atom wmState = XInternAtom(x, "WM_STATE", False);
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &rootReturn, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes top{};
            if (XGetWindowAttributes(x, children[i], &top) == 0 || top.map_state != IsViewable) continue;
            X11Window window;
            window.managed = !top.override_redirect;
            window.id = window.managed ? ClientIn(x, children[i], wmState, 3) : children[i];
            if (window.id == 0) continue;  // the window manager's own
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(x, window.id, &attributes) == 0 || attributes.map_state != IsViewable) continue;
            int left = 0, topY = 0;
            Window child = 0;
            XTranslateCoordinates(x, window.id, DefaultRootWindow(x), 0, 0, &left, &topY, &child);
            window.area = QRect(left, topY, attributes.width, attributes.height);
            window.title = TitleOf(x, window.id);
            window.modal = Modal(x, window.id);
            if (connection != nullptr && xcb_connection_has_error(connection) == 0)
                window.pid = ClientPidOf(connection, static_cast<std::uint32_t>(window.id));
            shown.push_back(window);
        }
        if (children != nullptr) XFree(children);
    }
    if (connection != nullptr) xcb_disconnect(connection);
    XCloseDisplay(x);
    return shown;
}

std::vector<X11Window> ShownX11WindowsOf(std::uint32_t pid) {
    std::vector<X11Window> windows = ShownX11Windows();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [pid](const X11Window& w) { return w.pid != pid; }),
                  windows.end());
    return windows;
}

void DesktopPause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

QFont DialogFont(bool link) {
    QFont font(QStringLiteral("MS Shell Dlg"));
    font.setPointSize(8);
    font.setUnderline(link);
    return font;
}

std::optional<QRect> FindText(const QImage& image, const QString& text, const QFont& font) {
    if (image.isNull() || text.isEmpty()) return std::nullopt;
    // Ink: a pixel well away from a light background, whatever its colour (a link is blue).
    const QImage screen = image.convertToFormat(QImage::Format_RGB32);
    std::vector<char> inked(std::size_t(screen.width()) * std::size_t(screen.height()));
    for (int y = 0; y < screen.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x)
            inked[std::size_t(y) * std::size_t(screen.width()) + std::size_t(x)] =
                std::min({qRed(line[x]), qGreen(line[x]), qBlue(line[x])}) < 128 ? 1 : 0;
    }
    auto inkOnScreen = [&inked, &screen](int x, int y) {
        return inked[std::size_t(y) * std::size_t(screen.width()) + std::size_t(x)] != 0;
    };
    // The words drawn as the toolkit draws them on the screen (its dots an inch), dark on white. A
    // toolkit that centres them (a tab, a button) may start them between two pixels, which the
    // smoothing of the letters shows: so they are drawn at each quarter of a pixel.
    const double dpi = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->logicalDotsPerInchY() : 96.0;
    QImage sample(1, 1, QImage::Format_RGB32);
    sample.setDotsPerMeterX(int(dpi / 0.0254 + 0.5));
    sample.setDotsPerMeterY(int(dpi / 0.0254 + 0.5));
    QFontMetrics metrics(font, &sample);
    std::optional<QRect> found;
    int foundMisses = 0;
    for (const double shift : {0.0, 0.25, 0.5, 0.75}) {
        QImage drawn(metrics.horizontalAdvance(text) + 3, metrics.height() + 2, QImage::Format_RGB32);
        drawn.setDotsPerMeterX(sample.dotsPerMeterX());
        drawn.setDotsPerMeterY(sample.dotsPerMeterY());
        drawn.fill(Qt::white);
        {
            QPainter painter(&drawn);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(QPointF(1 + shift, 1 + metrics.ascent()), text);
        }
        // The sample's pixels, its ink first: a place without the words fails on them at once. A
        // pixel the letters' edge covers in part is neither: on a darker background (a tab, a
        // button) it turns dark where on white it stays light.
        std::vector<QPoint> ink, paper;
        int left = drawn.width(), right = -1, top = drawn.height(), bottom = -1;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (qGray(drawn.pixel(x, y)) < 96) {
                    ink.emplace_back(x, y);
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
                }
        if (ink.empty()) continue;
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                if (qGray(drawn.pixel(x, y)) >= 224) paper.emplace_back(x, y);
        std::vector<QPoint> sampled = ink;
        sampled.insert(sampled.end(), paper.begin(), paper.end());
        const std::size_t inkCount = ink.size();
        const int allowed = std::max<int>(2, int(inkCount) / 10);
        // A drawing of the words found already needs this one to do better.
        int best = found ? std::min(allowed + 1, foundMisses) : allowed + 1;
        QPoint bestAt;
        bool better = false;
        for (int y = -top; y + bottom < image.height(); ++y)
            for (int x = -left; x + right < image.width(); ++x) {
                int misses = 0;
                for (std::size_t i = 0; i < sampled.size() && misses < best; ++i)
                    misses += inkOnScreen(x + sampled[i].x(), y + sampled[i].y()) != (i < inkCount) ? 1 : 0;
                if (misses < best) {
                    best = misses;
                    bestAt = QPoint(x, y);
                    better = true;
                }
            }
        if (!better || best > allowed) continue;
        found = QRect(bestAt.x() + left, bestAt.y() + top, right - left + 1, bottom - top + 1);
        foundMisses = best;
        if (best == 0) break;
    }
    return found;
}

bool ClickAt(QPoint at) {
    return Run("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
               " click 1 mousemove 0 0");
}

bool PressKey(const std::string& key, unsigned long window) {
    if (window == 0) return Run("xdotool key " + key);
    return Run("xdotool windowactivate --sync " + std::to_string(window) + " key " + key);
}

std::string NotDrawnWithin(const QRect& area, const std::string& name, std::chrono::milliseconds bound) {
    QImage image, asTool;
    ScreenLook look, toolLook;
    Within(bound, [&] {
        image = ReadX11Screen(area);
        look = LookAt(image);
        if (!look.Drawn()) return false;
        asTool = ReadX11ScreenAsScreenshotTool(area);
        toolLook = LookAt(asTool);
        return toolLook.Drawn();
    });
    KeepX11Screen(image, "x11_" + name);
    if (!asTool.isNull()) KeepX11Screen(asTool, "x11_" + name + "_xwd");
    if (!look.Drawn()) return name + " not drawn: " + look.Text();
    if (!toolLook.Drawn()) return name + " not drawn as a screenshot tool reads it: " + toolLook.Text();
    return {};
}

}  // namespace testing_support
