// CQelCheckBox: a static text control turned into a flat check box (or radio button) that draws
// itself over the dialog's background without a background of its own. A click toggles it and tells
// the parent with the private message 0x101C (control id, new state); boxes of one group clear each other.
#pragma once

#include <vector>

#include "platform/ui/wnd.h"

inline constexpr UINT WM_QEL_CHECKBOX_CHANGED = 0x101C;

class CQelCheckBox : public CWnd {
public:
    static constexpr COLORREF kDisabledTextColour = RGB(152, 136, 129);
    enum Style { kCheckBox = 0, kRadioButton = 1 };

    CQelCheckBox();

    // Stores the state, posts 0x101C (id, state) to the parent and repaints.
    void SetCheck(int checked);
    void SetStyle(int style) { m_nStyle = style; }
    // Boxes cleared when this one is clicked (the box itself is always its group's first member).
    void AddToGroup(CQelCheckBox* box) { m_group.push_back(box); }

    // Read directly by the owner, as the state the user chose.
    int m_nChecked = 0;

    BOOL PreTranslateMessage(MSG* msg) override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnPaint(CDC& dc) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    int m_nStyle = kCheckBox;
    std::vector<CQelCheckBox*> m_group;
};
