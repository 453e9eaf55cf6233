#include "cardprompt/controls/qel_check_box.h"

CQelCheckBox::CQelCheckBox() { m_group.push_back(this); }

void CQelCheckBox::SetCheck(int checked) {
    m_nChecked = checked;
    if (CWnd* parent = GetParent()) parent->PostMessage(WM_QEL_CHECKBOX_CHANGED, WPARAM(GetDlgCtrlID()), LPARAM(checked));
    // The parent's background under the box shows through on the repaint.
    Invalidate();
}

BOOL CQelCheckBox::PreTranslateMessage(MSG* /*msg*/) { return FALSE; }

void CQelCheckBox::OnLButtonDown(UINT /*flags*/, CPoint /*point*/) {
    if (m_nStyle == kRadioButton && m_nChecked) return;
    for (CQelCheckBox* box : m_group)
        if (box != this && box->m_nChecked) box->SetCheck(0);
    SetCheck(m_nChecked ? 0 : 1);
}

void CQelCheckBox::OnPaint(CDC& dc) {
    dc.SetBkMode(TRANSPARENT);
    if (CWnd* parent = GetParent()) dc.SelectFont(parent->GetFont());
    UINT state = DFCS_FLAT | (m_nStyle == kRadioButton ? DFCS_BUTTONRADIO : DFCS_BUTTONCHECK);
    if (m_nChecked) state |= DFCS_CHECKED;
    if (!IsWindowEnabled()) {
        state |= DFCS_INACTIVE;
        dc.SetTextColor(kDisabledTextColour);
    } else {
        dc.SetTextColor(RGB(0, 0, 0));
    }
    dc.DrawFrameControl({0, 0, 13, 13}, DFC_BUTTON, state);
    const CSize size = dc.GetSize();
    dc.DrawText(GetWindowText(), {18, 0, size.cx, size.cy}, DT_LEFT);
}

LRESULT CQelCheckBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const LRESULT result = CWnd::WindowProc(message, wParam, lParam);
    // A new text or ui state repaints the box at once, so the old text leaves the background.
    if (message == WM_SETTEXT || message == WM_UPDATEUISTATE) UpdateWindow();
    return result;
}
