#include "platform/ui/ui_application.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <qpa/qplatformnativeinterface.h>
#include <optional>
#include <string>

namespace platform::ui {
namespace {

// A connection to the X server that DISPLAY names, made with the same client library and handshake
// the toolkit uses (so a refused authorisation counts as unreachable too), and held while the probe
// lives: an X server resets when its last client leaves (a bare server without a session), and a
// reset between this probe's end and the toolkit's own connect refuses that connect, which ends the
// process. Without the library there is no X desktop for the toolkit either.
class XServerProbe {
public:
    XServerProbe() {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
        library_ = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        using Connect = void* (*)(const char*, int*);
        using HasError = int (*)(void*);
        auto connect = reinterpret_cast<Connect>(dlsym(library_, "xcb_connect"));
        auto hasError = reinterpret_cast<HasError>(dlsym(library_, "xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<Disconnect>(dlsym(library_, "xcb_disconnect"));
        if (connect == nullptr || hasError == nullptr || disconnect_ == nullptr) return;
        connection_ = connect(nullptr, nullptr);
        answers_ = connection_ != nullptr && hasError(connection_) == 0;
    }
    ~XServerProbe() {
        if (connection_ != nullptr) disconnect_(connection_);
        if (library_ != nullptr) dlclose(library_);
    }
    XServerProbe(const XServerProbe&) = delete;
    XServerProbe& operator=(const XServerProbe&) = delete;

    bool Answers() const { return answers_; }

private:
    using Disconnect = void (*)(void*);
    void* library_ = nullptr;
    void* connection_ = nullptr;
    Disconnect disconnect_ = nullptr;
    bool answers_ = false;
};

// The compositor's socket that WAYLAND_DISPLAY names (absolute, or in XDG_RUNTIME_DIR) accepts.
bool WaylandAnswers() {
    std::string path = qEnvironmentVariable("WAYLAND_DISPLAY", "wayland-0").toStdString();
    if (path.front() != '/') {
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return false;
        path = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// The platform QT_QPA_PLATFORM names (its first choice), empty when none is named.
std::string NamedPlatform() {
    const std::string named = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    return named.substr(0, named.find_first_of(":;"));
}

bool UsesX(const std::string& platform) { return platform.empty() || platform == "xcb"; }

// Every window of the process in the screen's default visual and colormap. Left to itself the toolkit
// gives its windows a visual fit for OpenGL (nothing here draws with it) and a colormap of the
// process's own. On the display that changes nothing, but whoever reads the screen back window by
// window (screenshot tools, accessibility and remote-desktop readers do) takes such windows as a
// layer of their own and reads one of ours that lies over another from the window beneath it,
// where the server answers with black: every box, dialog and list opened over a window of the
// suite read back black. The colormap is set as the window is made, before it is mapped.
class ScreenColormap : public QObject {
public:
    explicit ScreenColormap(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface && watched->isWindowType() &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
            UseDefaultColormap(*static_cast<QWindow*>(watched));
        return false;
    }

private:
    static void UseDefaultColormap(QWindow& window) {
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        if (native == nullptr) return;
        auto* connection = static_cast<xcb_connection_t*>(native->nativeResourceForIntegration("connection"));
        if (connection == nullptr) return;
        const auto number = reinterpret_cast<std::intptr_t>(native->nativeResourceForIntegration("x11screen"));
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (std::intptr_t i = 0; i < number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return;
        const xcb_screen_t& screen = *screens.data;
        const auto id = static_cast<xcb_window_t>(window.winId());
        // Only a window of the default visual may take the default colormap.
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr);
        if (attributes == nullptr) return;
        const bool defaultVisual = attributes->visual == screen.root_visual;
        const bool ownColormap = attributes->colormap != screen.default_colormap;
        std::free(attributes);
        if (!defaultVisual || !ownColormap) return;
        const std::uint32_t colormap = screen.default_colormap;
        xcb_change_window_attributes(connection, id, XCB_CW_COLORMAP, &colormap);
    }
};

}  // namespace

bool DesktopReachable() {
    const std::string platform = NamedPlatform();
    if (UsesX(platform)) return XServerProbe().Answers();
    if (platform.rfind("wayland", 0) == 0) return WaylandAnswers();
    return true;
}

bool EnsureUiApplication() {
    if (QApplication::instance() != nullptr) return true;
    // On X the probe's connection stays until the toolkit has made its own.
    std::optional<XServerProbe> probe;
    if (UsesX(NamedPlatform())) {
        probe.emplace();
        if (!probe->Answers()) return false;
    } else if (!DesktopReachable()) {
        return false;
    }
    // Qt keeps references to argc and argv for the life of the application object.
    static int argc = 1;
    static char name[] = "kavira";
    static char* argv[] = {name, nullptr};
    // Kept until the process ends: destroying it among the exit-time destructors would run after
    // Qt's own globals are gone.
    static QApplication* application = NewUiApplication(argc, argv);
    (void)application;
    return true;
}

QApplication* NewUiApplication(int& argc, char** argv) {
    // The screen's default visual: the toolkit's OpenGL integration, which would choose another one,
    // is left out (nothing of the suite draws with OpenGL). A setting the user made stays.
    const bool onX = UsesX(NamedPlatform());
    if (onX) ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    auto* application = new QApplication(argc, argv);
    if (onX && QGuiApplication::platformName() == QLatin1String("xcb"))
        application->installEventFilter(new ScreenColormap(application));
    return application;
}

}  // namespace platform::ui
