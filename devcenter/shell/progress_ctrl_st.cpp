/*
 * Draws a bar whose position is kept inside its range, so painting only turns position into a
 * percentage and a rectangle. SetRange and SetPos repaint; OnPaint fills the done part, then lets
 * OnDrawText draw on top.
 */
#include "devcenter/shell/progress_ctrl_st.h"

#include <algorithm>

void CProgressCtrlST::SetBitmap(HBITMAP bitmap, BOOL redraw) {
    m_bitmap = bitmap;
    if (redraw) Invalidate();
}

void CProgressCtrlST::SetRange(int lower, int upper) {
    m_lower = lower;
    // GetPercent divides by this width, so it must not be 0: (5, 5) becomes 5..6. SetPos then
    // pulls the old position into the new range.
    m_upper = std::max(upper, lower + 1);
    SetPos(m_pos);
}

void CProgressCtrlST::SetPos(int position) {
    m_pos = std::clamp(position, m_lower, m_upper);
    Invalidate();
}

// Counted from the lower end: (position - lower), which is |lower| + position for a range below 0.
int CProgressCtrlST::GetPercent() const { return (m_pos - m_lower) * 100 / (m_upper - m_lower); }

void CProgressCtrlST::OnPaint(CDC& dc) {
    CRect whole;
    GetClientRect(&whole);
    dc.FillSolidRect(whole, GetSysColor(COLOR_BTNFACE));
    if (m_border) {
        dc.Draw3dRect(whole, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        whole = CRect{whole.left + 1, whole.top + 1, whole.right - 1, whole.bottom - 1};
    }
    const int percent = std::clamp(GetPercent(), 0, 100);
    CRect done = whole;
    if (m_vertical) {
        // At 100 percent one pixel line at the far end still stays unfilled.
        done.top = std::max(whole.top + 1, whole.bottom - whole.Height() * percent / 100);
    } else {
        done.right = std::min(whole.right - 1, whole.left + whole.Width() * percent / 100);
    }
    if (m_bitmap) {
        dc.TileBitmap(m_bitmap, done);
    } else {
        dc.FillSolidRect(done, RGB(0, 84, 166));
    }
    OnDrawText(dc, percent, whole, done);
}

void CProgressCtrlST::OnDrawText(CDC& /*dc*/, int /*percent*/, const CRect& /*whole*/, const CRect& /*done*/) {}
