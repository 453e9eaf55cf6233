// The foreground within the process: the active window remembered and given back.
#include "platform/ui/foreground_window.h"

#include <QApplication>

namespace platform::ui {

ForegroundWindow ForegroundWindow::Current() {
    ForegroundWindow current;
    if (QApplication::instance() != nullptr) current.m_window = QApplication::activeWindow();
    return current;
}

void ForegroundWindow::Restore() const {
    if (m_window.isNull() || m_window->isHidden()) return;
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) m_window->raise();
    m_window->activateWindow();
}

}  // namespace platform::ui
