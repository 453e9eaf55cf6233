#include "testing/ui/x11_screen.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/child_wait.h"

// Last: its macros (None, Status) would meet other names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testing_support {
namespace {

// Whether a window manager has announced itself on the screen of `x`.
bool WindowManagerAnnounced(Display* x) {
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success) {
        found = count > 0;
        if (data != nullptr) XFree(data);
    }
    return found;
}

}  // namespace

X11WindowManager::X11WindowManager() {
    if (std::system("command -v openbox > /dev/null 2>&1") != 0) {
        error_ = "openbox is not installed";
        return;
    }
    // One connection held while the window manager starts: a bare X server resets when its last
    // client leaves, and a window manager that connects during that reset gives up.
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        error_ = "the display does not answer";
        return;
    }
    // Made before the fork: the child of a process with threads may only make async-signal-safe calls.
    char program[] = "openbox";
    char* argv[] = {program, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    // The window manager publishes itself on the root window as it takes the screen, but manages
    // windows only once the rest of its start (settings, theme, fonts) is through, and a window mapped
    // in between is not merely late: its map request is lost and the window stays off the screen for
    // good (a click meant for it goes nowhere). So it runs once a window of ours is in its frame (its
    // parent is no longer the root window), that window mapped again now and then until it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto alive = [this] {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it gave up
        return pid_ > 0;
    };
    bool announced = false;
    while (alive() && !(announced = WindowManagerAnnounced(x)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (announced) {
        const Window root = DefaultRootWindow(x);
        const Window probe = XCreateSimpleWindow(x, root, 0, 0, 16, 16, 0, 0, 0);
        const auto framed = [x, probe, root] {
            Window rootReturn = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(x, probe, &rootReturn, &parent, &children, &count) == 0) return false;
            if (children != nullptr) XFree(children);
            return parent != root;
        };
        for (int tries = 0; alive() && !(running_ = framed()) && std::chrono::steady_clock::now() < deadline; ++tries) {
            if (tries % 12 == 0) {
                XMapWindow(x, probe);
                XFlush(x);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XDestroyWindow(x, probe);
        XSync(x, False);
    }
    XCloseDisplay(x);
    if (!running_)
        error_ = pid_ <= 0   ? "openbox ended as it started"
                 : announced ? "openbox took no window into its frame within 60 s"
                             : "openbox did not take the screen within 60 s";
}

X11WindowManager::~X11WindowManager() {
    if (pid_ > 0) StopChild(pid_, "openbox");
}

QImage ReadX11Screen(const QRect& area) {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return {};
    const QRect screen(0, 0, DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x)));
    const QRect clipped = area.intersected(screen);
    QImage out;
    XImage* image = clipped.isEmpty() ? nullptr
                                      : XGetImage(x, DefaultRootWindow(x), clipped.x(), clipped.y(),
                                                  static_cast<unsigned>(clipped.width()),
                                                  static_cast<unsigned>(clipped.height()), AllPlanes, ZPixmap);
    if (image != nullptr) {
        out = QImage(clipped.size(), QImage::Format_RGB32);
        for (int row = 0; row < clipped.height(); ++row)
            for (int column = 0; column < clipped.width(); ++column)
                out.setPixel(column, row, static_cast<QRgb>(XGetPixel(image, column, row) & 0xFFFFFF) | 0xFF000000u);
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return out;
}

namespace {

std::uint32_t BigEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

int ShiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

QImage ReadX11ScreenAsScreenshotTool(const QRect& area) {
    FILE* pipe = ::popen("timeout 60 xwd -root -silent 2>/dev/null", "r");
    if (pipe == nullptr) return {};
    std::vector<unsigned char> dump;
    std::array<unsigned char, 65536> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) dump.insert(dump.end(), chunk.begin(), chunk.begin() + n);
    if (::pclose(pipe) != 0 || dump.size() < 100) return {};
    // The dump's header: 25 big-endian words, then the window's name, the colours and the pixels.
    std::array<std::uint32_t, 25> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = BigEndian32(&dump[i * 4]);
    const std::uint32_t headerSize = header[0], format = header[2], width = header[4], height = header[5],
                        byteOrder = header[7], bitsPerPixel = header[11], bytesPerLine = header[12],
                        redMask = header[14], greenMask = header[15], blueMask = header[16], colours = header[19];
    const std::size_t pixels = std::size_t(headerSize) + std::size_t(colours) * 12;
    // 32 bits a pixel as the server gives them; 24 where xwd put together windows of several visuals
    // or colormaps itself.
    const std::size_t bytes = bitsPerPixel / 8;
    if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) ||
        pixels + std::size_t(bytesPerLine) * height > dump.size())
        return {};
    const QRect clipped = area.intersected(QRect(0, 0, int(width), int(height)));
    QImage out(clipped.size(), QImage::Format_RGB32);
    for (int row = 0; row < clipped.height(); ++row)
        for (int column = 0; column < clipped.width(); ++column) {
            const unsigned char* p =
                &dump[pixels + std::size_t(clipped.y() + row) * bytesPerLine + std::size_t(clipped.x() + column) * bytes];
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                value |= std::uint32_t(p[byteOrder == 0 ? i : bytes - 1 - i]) << (8 * i);
            out.setPixel(column, row,
                         qRgb(int((value & redMask) >> ShiftOf(redMask)), int((value & greenMask) >> ShiftOf(greenMask)),
                              int((value & blueMask) >> ShiftOf(blueMask))));
        }
    return out;
}

std::string ScreenLook::Text() const {
    return std::to_string(light) + " light and " + std::to_string(dark) + " dark of " + std::to_string(total) +
           " pixels";
}

ScreenLook LookAt(const QImage& image) {
    ScreenLook look;
    for (int row = 0; row < image.height(); ++row)
        for (int column = 0; column < image.width(); ++column) {
            const int grey = qGray(image.pixel(column, row));
            look.light += grey > 170 ? 1 : 0;
            look.dark += grey < 90 ? 1 : 0;
            ++look.total;
        }
    return look;
}

void KeepX11Screen(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

}  // namespace testing_support
