#include "platform/ui/ui_application.h"

#include <QApplication>

namespace platform::ui {

bool EnsureUiApplication() {
    if (QApplication::instance() != nullptr) return true;
    // Qt would end the process when it finds no platform to draw on.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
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
