// The pointer's shapes as cursor handles: the desktop's own arrow, pointing hand and hourglass, to
// which a program's cursor resources load; and the wait cursor, shown over every window of the
// program while its UI thread works (CWaitCursor). Not the pointer's position or capture.
#pragma once

struct HCURSOR__;
using HCURSOR = HCURSOR__*;

namespace platform::ui {

enum class CursorShape { Arrow, PointingHand, Wait };

// The same shape always gives the same handle.
HCURSOR LoadStandardCursor(CursorShape shape);
// The shape a handle stands for; the arrow for null.
CursorShape ShapeOfCursor(HCURSOR cursor);
// Whether a wait cursor is shown now.
bool IsWaitCursorShown();

}  // namespace platform::ui

// The wait cursor for as long as the object lives, on the UI thread. Nested ones stack: the pointer
// comes back with the end of the outermost.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

    // Shows the wait cursor again where something in between (a message box) changed the pointer.
    void Restore();

private:
    bool m_bShown = false;
};
