#include "platform/ui/cursor.h"

#include <QApplication>
#include <QCursor>
#include <cstdint>

namespace platform::ui {

HCURSOR LoadStandardCursor(CursorShape shape) {
    // A handle is the shape's number plus one, so that no shape is null.
    return reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(shape) + 1);
}

CursorShape ShapeOfCursor(HCURSOR cursor) {
    const auto value = reinterpret_cast<std::uintptr_t>(cursor);
    if (value == 0 || value > static_cast<std::uintptr_t>(CursorShape::Wait) + 1) return CursorShape::Arrow;
    return static_cast<CursorShape>(value - 1);
}

bool IsWaitCursorShown() {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor != nullptr && cursor->shape() == Qt::WaitCursor;
}

}  // namespace platform::ui

CWaitCursor::CWaitCursor() {
    // Without the toolkit's application (a program without windows) there is no pointer to change.
    if (QApplication::instance() == nullptr) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_bShown = true;
}

CWaitCursor::~CWaitCursor() {
    if (m_bShown && QApplication::instance() != nullptr) QApplication::restoreOverrideCursor();
}

void CWaitCursor::Restore() {
    if (m_bShown && QApplication::instance() != nullptr) QApplication::changeOverrideCursor(Qt::WaitCursor);
}
