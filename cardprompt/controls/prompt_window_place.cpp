// Placing and remembering the prompt dialogs on the primary work area.
#include "cardprompt/controls/prompt_window_place.h"

#include <string>

#include "cardprompt/controls/prompt_log.h"
#include "cardprompt/pipe/prompt_window_pos.h"
#include "platform/ui/screen.h"
#include "platform/ui/wnd.h"

namespace {

// On false the area holds nothing usable, so both callers test the result before they read a
// coordinate.
bool WorkArea(CRect& area) { return SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0) != FALSE; }

// SWP_NOSIZE makes the call ignore the two zero sizes and SWP_NOZORDER the null insert-after
// window, so the size and top-most state stay as they are.
void MoveTo(CWnd& window, int left, int top) {
    PromptLogLine("Move Window to " + std::to_string(left) + " / " + std::to_string(top));
    window.SetWindowPos(nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

}  // namespace

void CenterPromptWindow(CWnd& window, int readerId) {
    PromptLogLine("Center Window");
    CRect area;
    if (!WorkArea(area)) return;
    CRect rect;
    window.GetWindowRect(&rect);
    // Reader 1 gets 0, reader 2 gets 20 and reader 3 gets 40, added both to the right and
    // downwards.
    const int offset = (readerId - 1) * 20;
    // With a right edge of 1920, a window 400 wide and reader 2, left is 960 - 200 + 20 = 780.
    const int left = area.right / 2 - rect.Width() / 2 + offset;
    const int top = area.bottom / 2 - rect.Height() / 2 + offset;
    if (left + rect.Width() <= area.right && top + rect.Height() <= area.bottom) MoveTo(window, left, top);
}

void PlacePromptWindow(CWnd& window, int readerId, const char* outOfDesktop) {
    const DWORD saved = LoadPromptWindowPos(readerId);
    // All bits set means that no position is stored for this reader.
    if (saved == 0xFFFFFFFF) {
        PromptLogLine("No old pos,center window");
        CenterPromptWindow(window, readerId);
        return;
    }
    // The high half is the left edge and the low half the top: 0x00640032 gives 100 / 50.
    const int left = static_cast<int>(saved >> 16);
    const int top = static_cast<int>(saved & 0xFFFF);
    CRect area;
    CRect rect;
    window.GetWindowRect(&rect);
    if (WorkArea(area) && left + rect.Width() <= area.right && top + rect.Height() <= area.bottom) {
        MoveTo(window, left, top);
        return;
    }
    // An unreadable work area also ends up here, not just a position that does not fit.
    PromptLogLine(outOfDesktop);
    CenterPromptWindow(window, readerId);
}

void SavePromptWindowPosition(const CWnd& window, int readerId) {
    CRect rect;
    window.GetWindowRect(&rect);
    SavePromptWindowPos(readerId, rect.left, rect.top);
    PromptLogLine("Saving Window Pos " + std::to_string(rect.left) + " / " + std::to_string(rect.top));
}
