/*
 * Carries out MFC-style window calls on Qt widgets: a CWnd points to a QWidget and translates
 * text, rectangles, visibility, fonts and icons between the two conventions. CreateChild makes a
 * new PaintedWidget and SubclassDlgItem takes over one in a dialog; both record the CWnd as the
 * widget's owner. SendMessage calls WindowProc directly, PostMessage reaches it through a
 * zero-length Qt timer, and WindowProc passes timer and close messages on to the handlers at the
 * end. Without a widget, the calls that would touch one do nothing.
 */
#include "platform/ui/wnd.h"

#include <algorithm>

#include <QAbstractButton>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/painted_widget.h"
#include "platform/ui/picture_internal.h"
#include "platform/ui/qt_text.h"

namespace platform::ui::detail {

// Null means either that the handle has no CWnd or that its CWnd has no widget.
QWidget* WidgetOfHwnd(HWND owner) {
    CWnd* wnd = CWnd::FromHandle(owner);
    return wnd ? wnd->GetWidget() : nullptr;
}

}  // namespace platform::ui::detail

namespace {

// Expects bare line feeds: "a\nb" becomes "a\r\nb", but a text that already has "\r\n" would get a
// second '\r'.
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Drops a '\r' only when a '\n' follows it, so "a\r\nb\r" becomes "a\nb\r" with its last '\r'
// kept.
std::string WithoutCr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

// The widget is not deleted here. Its owner is cleared only while it is still this object, because
// SubclassDlgItem may have given the widget to another CWnd since.
CWnd::~CWnd() {
    platform::ui::detail::RemoveTimers(this);
    if (auto* painted = dynamic_cast<platform::ui::detail::PaintedWidget*>(m_widget.data()))
        if (painted->owner == this) painted->owner = nullptr;
}

// Returns the state before the call, TRUE when the window was disabled, not whether the call
// succeeded.
BOOL CWnd::EnableWindow(BOOL enable) {
    if (!m_widget) return FALSE;
    BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
    m_widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_widget && m_widget->isEnabled() ? TRUE : FALSE; }

// Returns whether the window was visible before. The minimise, restore and maximise branches apply
// to top-level windows only; for a child those commands end in the plain show of the last branch.
BOOL CWnd::ShowWindow(int command) {
    if (!m_widget) return FALSE;
    BOOL wasVisible = IsWindowVisible();
    if (command == SW_HIDE) {
        m_widget->hide();
    } else if ((command == SW_MINIMIZE || command == SW_SHOWMINNOACTIVE) && m_widget->isWindow()) {
        // Minimised without taking the focus from the window that has it.
        if (command == SW_SHOWMINNOACTIVE) m_widget->setAttribute(Qt::WA_ShowWithoutActivating, true);
        m_widget->showMinimized();
        // Cleared again so that a later ordinary show may activate the window.
        m_widget->setAttribute(Qt::WA_ShowWithoutActivating, false);
    } else if ((command == SW_SHOWNORMAL || command == SW_RESTORE) && m_widget->isWindow() &&
               m_widget->isMinimized()) {
        m_widget->showNormal();
    } else if (command == SW_SHOWMAXIMIZED && m_widget->isWindow()) {
        // A window that fills the screen: the whole of the primary screen, not only its work area.
        m_widget->setMinimumSize(0, 0);
        // Both limits have to go first, since Qt holds a widget's geometry within them: a dialog
        // fixed at 400 by 300 would otherwise keep that size.
        m_widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        m_widget->setGeometry(QApplication::primaryScreen()->geometry());
        m_widget->show();
    } else {
        m_widget->show();
        // Showing does not by itself bring the window forward here: only one that carries this
        // property is raised and activated, and never for SW_SHOWNOACTIVATE.
        if (m_widget->isWindow() && command != SW_SHOWNOACTIVATE &&
            m_widget->property("kaviraSetForeground").toBool()) {
            // The offscreen platform of the tests has no stacking to change.
            if (QGuiApplication::platformName() != QLatin1String("offscreen")) m_widget->raise();
            m_widget->activateWindow();
        }
    }
    return wasVisible;
}

// Asks about the widget's own hidden state, so a child that was shown still counts as visible
// while its parent is hidden.
BOOL CWnd::IsWindowVisible() const { return m_widget && !m_widget->isHidden() ? TRUE : FALSE; }

BOOL CWnd::IsIconic() const { return m_widget && m_widget->isWindow() && m_widget->isMinimized() ? TRUE : FALSE; }

// Acts on the top-level window that contains this widget, so it also works from a child. TRUE says
// the request was made, not that the window system granted the activation.
BOOL CWnd::SetForegroundWindow() {
    if (!m_widget) return FALSE;
    QWidget* window = m_widget->window();
    if (window->isMinimized()) window->showNormal();
    window->show();
    // The offscreen platform of the tests has no stacking to change.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) window->raise();
    window->activateWindow();
    return TRUE;
}

void CWnd::SetFocus() {
    if (m_widget) m_widget->setFocus(Qt::OtherFocusReason);
}

void CWnd::SetWindowText(const std::string& text) {
    using platform::ui::ToQt;
    if (!m_widget) return;
    if (auto* button = qobject_cast<QAbstractButton*>(m_widget)) {
        button->setText(ToQt(text));
    } else if (auto* label = qobject_cast<QLabel*>(m_widget)) {
        label->setText(ToQt(text));
    } else if (auto* group = qobject_cast<QGroupBox*>(m_widget)) {
        group->setTitle(ToQt(text));
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(m_widget)) {
        // The edit works with bare line feeds; GetWindowText puts the carriage returns back, so
        // "a\r\nb" comes back unchanged.
        edit->setPlainText(ToQt(WithoutCr(text)));
    } else if (auto* line = qobject_cast<QLineEdit*>(m_widget)) {
        line->setText(ToQt(text));
    } else {
        // Any other widget gets its text as its window title through WindowProc, and GetWindowText
        // falls back to that title. Passing the bare pointer works because SendMessage returns
        // only after the message is handled; a posted message could outlive the text.
        SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
}

std::string CWnd::GetWindowText() const {
    using platform::ui::FromQt;
    if (!m_widget) return {};
    if (auto* button = qobject_cast<QAbstractButton*>(m_widget)) return FromQt(button->text());
    if (auto* label = qobject_cast<QLabel*>(m_widget)) return FromQt(label->text());
    if (auto* group = qobject_cast<QGroupBox*>(m_widget)) return FromQt(group->title());
    if (auto* edit = qobject_cast<QPlainTextEdit*>(m_widget)) return WithCrLf(FromQt(edit->toPlainText()));
    if (auto* line = qobject_cast<QLineEdit*>(m_widget)) return FromQt(line->text());
    return FromQt(m_widget->windowTitle());
}

int CWnd::MessageBox(const std::string& text, const std::string& caption, UINT type) const {
    // An empty caption is replaced by the application name, which CWinApp's constructor sets.
    const std::string title = caption.empty() ? platform::ui::GetAppName() : caption;
    return MessageBoxA(GetSafeHwnd(), text.c_str(), title.c_str(), type);
}

// Returns the handle that was in the slot and does not release it. Without a widget only the slot
// changes.
HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    HICON& slot = bigIcon ? m_bigIcon : m_smallIcon;
    HICON previous = slot;
    slot = icon;
    if (m_widget != nullptr) {
        // One window icon holds every size; the window shows the one that fits where it is drawn.
        QIcon windowIcon;
        // The icon is rebuilt from both slots because setWindowIcon replaces the whole icon;
        // adding only the new handle would lose the other size. A handle used for both slots is
        // added once.
        platform::ui::detail::AddToIcon(m_bigIcon, windowIcon);
        if (m_smallIcon != m_bigIcon) platform::ui::detail::AddToIcon(m_smallIcon, windowIcon);
        m_widget->setWindowIcon(windowIcon);
    }
    return previous;
}

// Gives screen coordinates, with the frame included for a top-level window. Right and bottom lie
// one past the last pixel: left 10 and width 100 give 110, where QRect::right() would give 109.
// Without a widget the rectangle is all zeros.
void CWnd::GetWindowRect(CRect* rect) const {
    if (!rect) return;
    *rect = {};
    if (!m_widget) return;
    const QRect r = m_widget->isWindow() ? m_widget->frameGeometry()
                                          : QRect(m_widget->mapToGlobal(QPoint(0, 0)), m_widget->size());
    *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void CWnd::GetClientRect(CRect* rect) const {
    if (!rect) return;
    *rect = {};
    if (m_widget) *rect = {0, 0, m_widget->width(), m_widget->height()};
}

void CWnd::ScreenToClient(CPoint* point) const {
    if (!point || !m_widget) return;
    const QPoint local = m_widget->mapFromGlobal(QPoint(point->x, point->y));
    *point = {local.x(), local.y()};
}

void CWnd::ClientToScreen(CPoint* point) const {
    if (!point || !m_widget) return;
    const QPoint global = m_widget->mapToGlobal(QPoint(point->x, point->y));
    *point = {global.x(), global.y()};
}

BOOL CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL repaint) {
    if (!m_widget) return FALSE;
    if (m_widget->isWindow()) {
        // The size given is the frame's, as the rectangle GetWindowRect gives; the widget's is the client's.
        const QSize frame = m_widget->frameGeometry().size() - m_widget->geometry().size();
        // With a client area of 400 by 300 in a frame of 408 by 330, a request for 408 by 330
        // leaves the client at 400 by 300.
        cx -= frame.width();
        cy -= frame.height();
        // A dialog keeps a fixed size; moving it to another size fixes the new one.
        if (m_widget->minimumSize() == m_widget->maximumSize())
            m_widget->setFixedSize(cx, cy);
        else
            m_widget->resize(cx, cy);
        m_widget->move(x, y);
    } else {
        // A child's position is relative to its parent widget, not to the screen.
        m_widget->setGeometry(x, y, cx, cy);
    }
    if (repaint) m_widget->update();
    return TRUE;
}

// Markers compared by address only; never destroyed, so no static destruction order touches them.
const CWnd* const CWnd::wndTopMost = new CWnd();
const CWnd* const CWnd::wndNoTopMost = new CWnd();

// Of the possible insertAfter values only the two markers have an effect, and only on a top-level
// window; other stacking requests are ignored. The move and resize are left to MoveWindow.
BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    if (!m_widget) return FALSE;
    if ((insertAfter == wndTopMost || insertAfter == wndNoTopMost) && !(flags & SWP_NOZORDER) && m_widget->isWindow()) {
        const bool onTop = insertAfter == wndTopMost;
        if (m_widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
            // Changing a window's flags hides it: it is shown again where it was.
            const bool shown = m_widget->isVisible();
            const QRect where = m_widget->geometry();
            m_widget->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
            m_widget->setGeometry(where);
            if (shown) m_widget->show();
        }
    }
    // The current rectangle is taken in the coordinates MoveWindow expects: the frame on the
    // screen for a window, the place within the parent for a child. GetWindowRect would give a
    // child's screen position, and SWP_NOMOVE would then shift it.
    CRect now;
    if (m_widget->isWindow()) {
        GetWindowRect(&now);
    } else {
        const QRect g = m_widget->geometry();
        now = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    }
    if (flags & SWP_NOMOVE) x = now.left, y = now.top;
    if (flags & SWP_NOSIZE) cx = now.Width(), cy = now.Height();
    return MoveWindow(x, y, cx, cy, TRUE);
}

void CWnd::MoveChildWindows(int dx, int dy, const CWnd* except) {
    if (!m_widget) return;
    const QWidget* kept = except ? except->GetWidget() : nullptr;
    for (QObject* child : m_widget->children()) {
        // The children may include objects that are not widgets, and top-level windows, which have
        // a screen position of their own; both are passed over.
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow() && widget != kept) widget->move(widget->pos() + QPoint(dx, dy));
    }
}

CFontSpec CWnd::GetFont() const {
    CFontSpec spec;
    if (!m_widget) return spec;
    const QFont font = m_widget->font();
    spec.family = platform::ui::FromQt(font.family());
    // Qt reports a pixel size of -1 for a font set in points, so the height is then measured from
    // the font's metrics.
    spec.height = font.pixelSize() > 0 ? font.pixelSize() : QFontMetrics(font).height();
    spec.weight = font.bold() ? 700 : 400;
    return spec;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_widget) return FALSE;
    // Delivered by the next pump, and only while the window still exists.
    QPointer<QWidget> widget = m_widget;
    // The values are copied into the timer call, so anything lParam points to must still exist
    // when it runs. The widget comparison drops the message if this CWnd has been bound to another
    // widget meanwhile.
    QTimer::singleShot(0, m_widget.data(), [this, widget, message, wParam, lParam] {
        if (widget && m_widget == widget) WindowProc(message, wParam, lParam);
    });
    return TRUE;
}

BOOL CWnd::PreTranslateMessage(MSG* /*msg*/) { return FALSE; }

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse) {
    // Zero is the failure result, so it cannot serve as a timer id.
    if (!m_widget || id == 0) return 0;
    platform::ui::detail::AddTimer(this, id, elapse);
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) { return platform::ui::detail::RemoveTimer(this, id) ? TRUE : FALSE; }

void CWnd::Invalidate(BOOL /*erase*/) {
    if (m_widget) m_widget->update();
}

void CWnd::InvalidateRect(const CRect& rect, BOOL /*erase*/) {
    if (m_widget) m_widget->update(rect.left, rect.top, rect.Width(), rect.Height());
}

// Paints before returning, whereas Invalidate only schedules a paint for the event loop.
void CWnd::UpdateWindow() {
    if (m_widget) m_widget->repaint();
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    CWnd* item = nullptr;
    if (auto* dialog = dynamic_cast<CDialog*>(parent)) item = dialog->GetDlgItem(static_cast<int>(id));
    auto* painted = item ? dynamic_cast<platform::ui::detail::PaintedWidget*>(item->GetWidget()) : nullptr;
    // An item of another widget kind is refused before anything changes. Past this point the
    // parent is known to be a CDialog, which the static_cast below relies on.
    if (painted == nullptr) return FALSE;
    painted->owner = this;
    // With this attribute Qt does not clear the background before painting, so it may be set only
    // when the painting covers every pixel.
    painted->setAttribute(Qt::WA_OpaquePaintEvent, PaintsWholeClientArea());
    m_widget = painted;
    m_id = static_cast<int>(id);
    m_parent = parent;
    static_cast<CDialog*>(parent)->Attach(static_cast<int>(id), this);
    painted->update();
    return TRUE;
}

BOOL CWnd::CreateChild(CWnd* parent, const CRect& rect, UINT id, DWORD style) {
    // A CWnd that already has a widget is refused, as a second one would leave the first with a
    // stale owner.
    if (!parent || !parent->GetWidget() || m_widget) return FALSE;
    auto* painted = new platform::ui::detail::PaintedWidget(parent->GetWidget());
    painted->owner = this;
    painted->setAttribute(Qt::WA_OpaquePaintEvent, PaintsWholeClientArea());
    painted->setGeometry(rect.left, rect.top, rect.Width(), rect.Height());
    m_widget = painted;
    m_id = static_cast<int>(id);
    m_parent = parent;
    if (style & WS_BORDER) painted->setProperty("kaviraBorder", true);
    painted->setVisible((style & WS_VISIBLE) != 0);
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_widget) return FALSE;
    // Timers go first, so none is left for a window without a widget. Deleting the widget also
    // deletes its child widgets, but this CWnd object remains.
    platform::ui::detail::RemoveTimers(this);
    delete m_widget.data();
    return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            OnTimer(wParam);
            return 0;
        case WM_CLOSE:
            // CWnd's own OnClose is empty, so the message by itself closes nothing.
            OnClose();
            return 0;
        case WM_SETTEXT:
            if (m_widget) {
                m_widget->setWindowTitle(platform::ui::ToQt(reinterpret_cast<const char*>(lParam)));
                m_widget->update();
            }
            return TRUE;
        case EM_LIMITTEXT:
            // Zero asks for the largest limit, and larger values are cut before the conversion to
            // int: 0 and 40000 both give 32767, 20 gives 20.
            if (auto* edit = qobject_cast<QLineEdit*>(m_widget.data()))
                edit->setMaxLength(wParam == 0 ? 32767 : static_cast<int>(std::min<WPARAM>(wParam, 32767)));
            return 0;
        default:
            return 0;
    }
}

void CWnd::OnTimer(UINT_PTR /*id*/) {}
void CWnd::OnPaint(CDC& /*dc*/) {}
// FALSE reports that the background was not erased here.
BOOL CWnd::OnEraseBkgnd(CDC& /*dc*/) { return FALSE; }
void CWnd::OnLButtonDown(UINT /*flags*/, CPoint /*point*/) {}
void CWnd::OnLButtonUp(UINT /*flags*/, CPoint /*point*/) {}
void CWnd::OnMouseMove(UINT /*flags*/, CPoint /*point*/) {}
void CWnd::OnClose() {}
