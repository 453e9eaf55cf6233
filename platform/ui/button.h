// CButton: a push button, check box or radio button of a dialog, with its check state.
#pragma once

#include "platform/ui/wnd.h"

inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;

class CButton : public CWnd {
public:
    using CWnd::CWnd;
    UINT GetCheck() const;
    // Radio buttons of one group stay exclusive: checking one clears the others.
    void SetCheck(UINT check);
};
