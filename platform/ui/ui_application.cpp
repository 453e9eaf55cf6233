#include "platform/ui/ui_application.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <cstring>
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
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
    return true;
}

}  // namespace platform::ui
