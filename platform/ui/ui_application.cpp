#include "platform/ui/ui_application.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <cstring>
#include <string>

namespace platform::ui {
namespace {

// The X server that DISPLAY names answers, with the same client library and handshake the toolkit
// uses (so a refused authorisation counts as unreachable too). Without the library there is no X
// desktop for the toolkit either.
bool XServerAnswers() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto connect = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
    bool answers = false;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        void* connection = connect(nullptr, nullptr);
        answers = connection != nullptr && hasError(connection) == 0;
        if (connection != nullptr) disconnect(connection);
    }
    dlclose(library);
    return answers;
}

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

}  // namespace

bool DesktopReachable() {
    const std::string named = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    const std::string platform = named.substr(0, named.find_first_of(":;"));
    if (platform.empty() || platform == "xcb") return XServerAnswers();
    if (platform.rfind("wayland", 0) == 0) return WaylandAnswers();
    return true;
}

bool EnsureUiApplication() {
    if (QApplication::instance() != nullptr) return true;
    if (!DesktopReachable()) return false;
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
