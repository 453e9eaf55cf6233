#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "platform/base/clock.h"
#include "platform/ui/messages.h"
#include "platform/ui/painted_widget.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/wnd.h"

namespace platform::ui::detail {
namespace {

struct Timer {
    CWnd* wnd;
    UINT_PTR id;
    UINT elapse;
    std::uint64_t due;
};

// Kept to the end of the process: a window that lives in a global object (an application's) forgets
// its timers among the exit-time destructors, after a plain static list would be gone. The list sits
// in static storage and is never destroyed; its elements' memory goes back whenever it empties, so
// nothing of it is left on the heap when a library holding this code is unloaded.
std::vector<Timer>& Timers() {
    alignas(std::vector<Timer>) static unsigned char storage[sizeof(std::vector<Timer>)];
    static auto* timers = new (storage) std::vector<Timer>();
    return *timers;
}

void ReleaseIfEmpty(std::vector<Timer>& timers) {
    if (timers.empty()) std::vector<Timer>().swap(timers);
}

// While timers exist, a tick looks for due ones also while a modal dialog runs its own loop: once,
// when the next one is due on the system clock; under a test clock every 5 ms, since only the test
// moves that clock on.
void ScheduleTick() {
    static QPointer<QTimer> tick;
    if (QApplication::instance() == nullptr) return;
    if (!tick) {
        tick = new QTimer(QApplication::instance());
        tick->setTimerType(Qt::PreciseTimer);
        QObject::connect(tick, &QTimer::timeout, [] { DispatchDueTimers(); });
    }
    const auto& timers = Timers();
    if (timers.empty()) {
        tick->stop();
        return;
    }
    if (!platform::UsesSystemClock()) {
        if (!tick->isActive() || tick->isSingleShot()) {
            tick->setSingleShot(false);
            tick->start(5);
        }
        return;
    }
    std::uint64_t due = timers.front().due;
    for (const Timer& t : timers) due = std::min(due, t.due);
    // A tick already set for that time stays: every pump asks, and restarting a timer is not free.
    static std::uint64_t tickDue = 0;
    if (tick->isActive() && tick->isSingleShot() && tickDue == due) return;
    tickDue = due;
    const std::uint64_t now = platform::GetClock().SteadyMs();
    tick->setSingleShot(true);
    tick->start(static_cast<int>(std::min<std::uint64_t>(due > now ? due - now : 0, 24u * 3600 * 1000)));
}

// The receiver of the wakes, on the UI thread. A posted wake is pending until it arrives: later
// wakes post nothing meanwhile.
std::atomic<bool> g_wakePending{false};

class Waker : public QObject {
public:
    static int Type() {
        static const int type = QEvent::registerEventType();
        return type;
    }
    ~Waker() override { s_current.store(nullptr); }
    bool event(QEvent* event) override {
        if (event->type() != Type()) return QObject::event(event);
        g_wakePending.store(false);
        return true;
    }
    static std::atomic<Waker*> s_current;
};
std::atomic<Waker*> Waker::s_current{nullptr};

CPoint PointOf(QMouseEvent* event) { return {event->pos().x(), event->pos().y()}; }
UINT FlagsOf(QMouseEvent* event) { return (event->buttons() & Qt::LeftButton) ? MK_LBUTTON : 0; }

}  // namespace

void AddTimer(CWnd* wnd, UINT_PTR id, UINT elapse) {
    RemoveTimer(wnd, id);
    Timers().push_back({wnd, id, elapse, platform::GetClock().SteadyMs() + elapse});
    ScheduleTick();
}

bool RemoveTimer(CWnd* wnd, UINT_PTR id) {
    auto& timers = Timers();
    const auto before = timers.size();
    std::erase_if(timers, [&](const Timer& t) { return t.wnd == wnd && t.id == id; });
    const bool removed = timers.size() != before;
    ReleaseIfEmpty(timers);
    return removed;
}

void RemoveTimers(CWnd* wnd) {
    auto& timers = Timers();
    std::erase_if(timers, [&](const Timer& t) { return t.wnd == wnd; });
    ReleaseIfEmpty(timers);
}

bool DispatchDueTimers() {
    // Like WM_TIMER, a timer that is late fires once, not once per interval it missed. A handler
    // may set, kill or destroy anything: each due timer is looked up again before it fires.
    const std::uint64_t now = platform::GetClock().SteadyMs();
    std::vector<std::pair<CWnd*, UINT_PTR>> due;
    for (const Timer& t : Timers())
        if (t.due <= now) due.emplace_back(t.wnd, t.id);
    bool fired = false;
    for (const auto& entry : due) {
        CWnd* const wnd = entry.first;
        const UINT_PTR id = entry.second;
        auto& timers = Timers();
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.wnd == wnd && t.id == id; });
        if (it == timers.end() || it->due > now) continue;
        if (wnd->GetWidget() == nullptr || InEndedDialog(wnd)) {
            timers.erase(it);
            ReleaseIfEmpty(timers);
            continue;
        }
        it->due = now + std::max<UINT>(it->elapse, 1);
        wnd->SendMessage(WM_TIMER, id, 0);
        fired = true;
    }
    ScheduleTick();
    return fired;
}

void PaintThroughOwner(CWnd* owner, QWidget* widget) {
    if (owner == nullptr) return;
    QPainter painter(widget);
    CDC dc(painter, {widget->width(), widget->height()});
    owner->OnEraseBkgnd(dc);
    owner->OnPaint(dc);
}

void PaintedWidget::paintEvent(QPaintEvent*) { PaintThroughOwner(owner, this); }

void PaintedWidget::mousePressEvent(QMouseEvent* event) {
    if (owner && event->button() == Qt::LeftButton) owner->OnLButtonDown(FlagsOf(event), PointOf(event));
}

void PaintedWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (owner && event->button() == Qt::LeftButton) owner->OnLButtonUp(FlagsOf(event), PointOf(event));
}

void PaintedWidget::mouseMoveEvent(QMouseEvent* event) {
    if (owner) owner->OnMouseMove(FlagsOf(event), PointOf(event));
}

UINT VirtualKeyOf(int key, bool keypad) {
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9) return VK_NUMPAD0 + UINT(key - Qt::Key_0);
        switch (key) {
            case Qt::Key_Asterisk:
                return VK_MULTIPLY;
            case Qt::Key_Plus:
                return VK_ADD;
            case Qt::Key_Minus:
                return VK_SUBTRACT;
            case Qt::Key_Slash:
                return VK_DIVIDE;
            case Qt::Key_Period:
            case Qt::Key_Comma:
                return VK_DECIMAL;
            case Qt::Key_Enter:
                return VK_RETURN;
            default:
                break;
        }
    }
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)) return UINT(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + UINT(key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Backspace:
            return VK_BACK;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return VK_TAB;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return VK_RETURN;
        case Qt::Key_Escape:
            return VK_ESCAPE;
        case Qt::Key_Space:
            return VK_SPACE;
        case Qt::Key_Left:
            return VK_LEFT;
        case Qt::Key_Up:
            return VK_UP;
        case Qt::Key_Right:
            return VK_RIGHT;
        case Qt::Key_Down:
            return VK_DOWN;
        case Qt::Key_Delete:
            return VK_DELETE;
        case Qt::Key_Asterisk:
            return VK_MULTIPLY;
        default:
            return 0;
    }
}

}  // namespace platform::ui::detail

namespace platform::ui {

bool PumpWaitingMessages() {
    if (QApplication::instance() == nullptr) return false;
    QApplication::processEvents(QEventLoop::AllEvents);
    // What the timers posted or invalidated; without a timer that fired, a second pass of the
    // event loop would only cost its poll.
    if (detail::DispatchDueTimers()) QApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

bool WaitForMessages(std::uint32_t timeoutMs) {
    if (QApplication::instance() == nullptr) return false;
    if (detail::Waker::s_current.load() == nullptr) {
        auto* waker = new detail::Waker;
        waker->setParent(QApplication::instance());
        detail::Waker::s_current.store(waker);
    }
    // The bound is a timer of this thread: it ends the wait like any other. It stays set after the
    // wait: a later wait that it ends no later than asked keeps it (ending early is allowed), so a
    // loop that waits for every message does not restart a timer each time.
    static QPointer<QTimer> bound;
    static std::chrono::steady_clock::time_point boundDue;
    if (!bound) {
        bound = new QTimer(QApplication::instance());
        bound->setSingleShot(true);
        bound->setTimerType(Qt::PreciseTimer);
        QObject::connect(bound, &QTimer::timeout, [] {});
    }
    const std::uint32_t ms = std::min<std::uint32_t>(timeoutMs, 24u * 3600 * 1000);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!bound->isActive() || boundDue > due) {
        bound->start(static_cast<int>(ms));
        boundDue = due;
    }
    // What this posts or invalidates waits for the caller's next pump or wait, which finds it ready.
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return true;
}

void WakeMessageWait() {
    detail::Waker* waker = detail::Waker::s_current.load();
    if (waker == nullptr || detail::g_wakePending.exchange(true)) return;
    // A posted event ends the event loop's wait, whichever dispatcher runs it.
    QCoreApplication::postEvent(waker, new QEvent(static_cast<QEvent::Type>(detail::Waker::Type())));
}

}  // namespace platform::ui

namespace {
// Only the UI thread delivers mouse messages, but any thread may ask.
std::atomic<bool> g_hasMessagePos{false};
std::atomic<std::uint32_t> g_messagePos{0};

std::uint32_t PackPoint(int x, int y) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(x)) |
           static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16;
}
}  // namespace

void platform::ui::detail::SetMessagePos(int x, int y) {
    g_messagePos.store(PackPoint(x, y));
    g_hasMessagePos.store(true);
}

DWORD GetMessagePos() {
    if (g_hasMessagePos.load()) return g_messagePos.load();
    if (QApplication::instance() == nullptr) return 0;
    const QPoint now = QCursor::pos();
    return PackPoint(now.x(), now.y());
}
