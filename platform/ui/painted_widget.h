// The facade's own widgets for windows that paint themselves: a painted control or child window
// hands its painting, mouse and text to the CWnd that owns it, and draws nothing without one. Also
// the painting and timer plumbing that dialogs share. Not for the system's code.
#pragma once

#include <QWidget>

#include "platform/ui/messages.h"

class CWnd;

namespace platform::ui::detail {

class PaintedWidget : public QWidget {
public:
    explicit PaintedWidget(QWidget* parent) : QWidget(parent) {}
    CWnd* owner = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

// Lets the window's owner erase and paint it, in a paint event of the widget.
void PaintThroughOwner(CWnd* owner, QWidget* widget);

// The virtual-key number of a Qt key event (0 when it has none).
UINT VirtualKeyOf(int qtKey, bool keypad);

// Timers of windows, due on the platform clock.
void AddTimer(CWnd* wnd, UINT_PTR id, UINT elapse);
bool RemoveTimer(CWnd* wnd, UINT_PTR id);
void RemoveTimers(CWnd* wnd);
// True when a timer fired.
bool DispatchDueTimers();
// Whether the window belongs to a modal dialog that EndDialog ended while its run unwinds: its timers
// fire no more, as the window of an ended dialog gets no more messages on Windows.
bool InEndedDialog(CWnd* wnd);

}  // namespace platform::ui::detail
