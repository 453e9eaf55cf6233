// CProgressCtrlST: a progress bar that fills with a bitmap, repeated over the done part (from the
// left, or from the bottom when upright); without a bitmap it paints as a plain bar. A derived class
// may draw over it (OnDrawText) with the percentage and the rectangles.
#pragma once

#include "platform/ui/wnd.h"

class CProgressCtrlST : public CWnd {
public:
    CProgressCtrlST() = default;

    void SetBitmap(HBITMAP bitmap, BOOL redraw = TRUE);
    // The range keeps a width of at least 1.
    void SetRange(int lower, int upper);
    // Clamped into the range.
    void SetPos(int position);
    int GetPos() const { return m_pos; }
    void SetVertical(BOOL vertical) { m_vertical = vertical; }
    void SetBorder(BOOL border) { m_border = border; }
    // The part done, in percent: (position - lower) x 100 / width of the range.
    int GetPercent() const;

    void OnPaint(CDC& dc) override;

protected:
    virtual void OnDrawText(CDC& dc, int percent, const CRect& whole, const CRect& done);

private:
    HBITMAP m_bitmap = nullptr;
    int m_lower = 0, m_upper = 100, m_pos = 0;
    BOOL m_vertical = FALSE;
    BOOL m_border = TRUE;
};
