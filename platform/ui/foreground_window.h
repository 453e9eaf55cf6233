// The process's window in the foreground, remembered so that a later call can give the foreground
// back to it (GetForegroundWindow, then SetForegroundWindow). A window closed meanwhile is forgotten.
#pragma once

#include <QPointer>
#include <QWidget>

namespace platform::ui {

class ForegroundWindow {
public:
    // The active window of this process now (none: nothing to give back).
    static ForegroundWindow Current();
    // Activates the remembered window again when it still exists and is shown.
    void Restore() const;
    bool IsSet() const { return !m_window.isNull(); }

private:
    QPointer<QWidget> m_window;
};

}  // namespace platform::ui
