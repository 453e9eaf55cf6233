// CProgressCtrl: the progress bar of a dialog: a range (0 to 100 at first), a position kept inside
// it, and a step that StepIt adds (10 at first, wrapping to the start past the end, as on Windows).
#pragma once

#include "platform/ui/wnd.h"

class CProgressCtrl : public CWnd {
public:
    using CWnd::CWnd;

    void SetRange(short lower, short upper) { SetRange32(lower, upper); }
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    // Each gives the position before.
    int SetPos(int position);
    int GetPos() const;
    int OffsetPos(int delta);
    int SetStep(int step);
    int StepIt();

    // The facade's own: makes the window a dialog shows for a progress-bar control.
    static QWidget* CreateWidget(QWidget* parent, bool vertical);

private:
    int m_step = 10;
};
