/*
 * Styles a static label through its widget's font, palette and cursor, and turns a left-button
 * release on it into a callback. The event filter installed by the constructor calls OnClicked,
 * which passes the click on only while the label is a link that notifies its parent. Without a
 * widget nothing is drawn differently, but the link state and the cursor are still stored.
 */
#include "platform/ui/label.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>

#include "platform/ui/qt_text.h"

namespace {

// Turns a left click released over the label into CLabel::OnClicked.
class ClickFilter : public QObject {
public:
    ClickFilter(QObject* parent, CLabel* label) : QObject(parent), m_label(label) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            m_label->OnClicked();
            // Returning true ends the event here, so the widget itself does not handle a left
            // release; other events go on to the base filter.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    CLabel* m_label;
};

}  // namespace

CLabel::CLabel(QWidget* widget, int id, std::function<void()> notify)
    : CWnd(widget, id), m_notify(std::move(notify)) {
    // The widget is the filter's parent and deletes it with itself. The filter keeps a plain
    // pointer to this label, so the label must stay alive while the widget can still deliver
    // clicks.
    if (m_widget) m_widget->installEventFilter(new ClickFilter(m_widget, this));
}

CLabel& CLabel::SetFontBold(BOOL bold) {
    if (m_widget) {
        QFont font = m_widget->font();
        font.setBold(bold != FALSE);
        m_widget->setFont(font);
    }
    return *this;
}

CLabel& CLabel::SetFontHeight(int pixels) {
    // QFont::setPixelSize needs a positive size, so zero or less leaves the font as it is.
    if (m_widget && pixels > 0) {
        QFont font = m_widget->font();
        font.setPixelSize(pixels);
        m_widget->setFont(font);
    }
    return *this;
}

CLabel& CLabel::SetToolTip(const std::string& text) {
    if (m_widget) m_widget->setToolTip(platform::ui::ToQt(text));
    return *this;
}

std::string CLabel::GetToolTip() const { return m_widget ? platform::ui::FromQt(m_widget->toolTip()) : std::string(); }

CLabel& CLabel::SetLink(BOOL link, BOOL notifyParent) {
    m_bLink = link;
    m_bNotifyParent = notifyParent;
    if (!m_widget) return *this;
    QFont font = m_widget->font();
    font.setUnderline(link != FALSE);
    m_widget->setFont(font);
    QPalette palette = m_widget->palette();
    // Turning the link off takes the colour from the application's palette, because the widget's
    // own palette may still hold the link colour.
    palette.setColor(QPalette::WindowText, link
                                               ? palette.color(QPalette::Link)
                                               : QApplication::palette(m_widget).color(QPalette::WindowText));
    m_widget->setPalette(palette);
    ApplyCursor();
    return *this;
}

CLabel& CLabel::SetLinkCursor(HCURSOR cursor) {
    m_hCursor = cursor;
    ApplyCursor();
    return *this;
}

platform::ui::CursorShape CLabel::GetCursorShape() const {
    using platform::ui::CursorShape;
    if (m_hCursor != nullptr) return platform::ui::ShapeOfCursor(m_hCursor);
    return m_bLink ? CursorShape::PointingHand : CursorShape::Arrow;
}

void CLabel::ApplyCursor() {
    if (!m_widget) return;
    // With neither a cursor nor a link the widget goes back to inheriting its parent's cursor,
    // although GetCursorShape answers Arrow in this case.
    if (m_hCursor == nullptr && !m_bLink) {
        m_widget->unsetCursor();
        return;
    }
    switch (GetCursorShape()) {
        case platform::ui::CursorShape::PointingHand:
            m_widget->setCursor(Qt::PointingHandCursor);
            break;
        case platform::ui::CursorShape::Wait:
            m_widget->setCursor(Qt::WaitCursor);
            break;
        case platform::ui::CursorShape::Arrow:
            m_widget->setCursor(Qt::ArrowCursor);
            break;
    }
}

void CLabel::OnClicked() {
    if (m_bLink && m_bNotifyParent && m_notify) m_notify();
}
