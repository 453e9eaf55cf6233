#include "platform/ui/wnd.h"

#include <QAbstractButton>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "platform/ui/message_box.h"
#include "platform/ui/picture_internal.h"
#include "platform/ui/qt_text.h"

namespace platform::ui::detail {

QWidget* WidgetOfHwnd(HWND owner) {
    CWnd* wnd = CWnd::FromHandle(owner);
    return wnd ? wnd->GetWidget() : nullptr;
}

}  // namespace platform::ui::detail

namespace {

std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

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

BOOL CWnd::EnableWindow(BOOL enable) {
    if (!m_widget) return FALSE;
    BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
    m_widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_widget && m_widget->isEnabled() ? TRUE : FALSE; }

BOOL CWnd::ShowWindow(int command) {
    if (!m_widget) return FALSE;
    BOOL wasVisible = IsWindowVisible();
    m_widget->setHidden(command == SW_HIDE);
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const { return m_widget && !m_widget->isHidden() ? TRUE : FALSE; }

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
        edit->setPlainText(ToQt(WithoutCr(text)));
    } else if (auto* line = qobject_cast<QLineEdit*>(m_widget)) {
        line->setText(ToQt(text));
    } else {
        m_widget->setWindowTitle(ToQt(text));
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
    const std::string title = caption.empty() ? platform::ui::GetAppName() : caption;
    return MessageBoxA(GetSafeHwnd(), text.c_str(), title.c_str(), type);
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    HICON& slot = bigIcon ? m_bigIcon : m_smallIcon;
    HICON previous = slot;
    slot = icon;
    if (m_widget != nullptr) {
        // One window icon holds every size; the window shows the one that fits where it is drawn.
        QIcon windowIcon;
        platform::ui::detail::AddToIcon(m_bigIcon, windowIcon);
        if (m_smallIcon != m_bigIcon) platform::ui::detail::AddToIcon(m_smallIcon, windowIcon);
        m_widget->setWindowIcon(windowIcon);
    }
    return previous;
}
