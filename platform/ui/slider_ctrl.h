// CSliderCtrl: the track bar of a dialog: a range, a position inside it, tick marks and the steps of
// the keys. A user's move reaches the dialog as OnHScroll (OnVScroll when upright) with
// TB_THUMBPOSITION and the new position; SetPos tells nobody.
#pragma once

#include <functional>

#include "platform/ui/wnd.h"

inline constexpr UINT TB_THUMBPOSITION = 4;

class CSliderCtrl : public CWnd {
public:
    using CWnd::CWnd;

    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    int GetRangeMin() const;
    int GetRangeMax() const;
    void SetPos(int position);
    int GetPos() const;
    void SetTicFreq(int frequency);
    int SetPageSize(int size);
    int SetLineSize(int size);

    // The facade's own: makes the window a dialog shows for a slider; `moved` gets a user's moves.
    static QWidget* CreateWidget(QWidget* parent, bool vertical, std::function<void(int)> moved);
};
