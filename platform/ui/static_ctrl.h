// CStatic: the picture frame of a dialog, showing a bitmap. A bitmap larger than the frame is
// scaled down to fit, keeping its proportions; a smaller one is centred at its own size.
#pragma once

#include "platform/ui/picture.h"
#include "platform/ui/wnd.h"

class CStatic : public CWnd {
public:
    using CWnd::CWnd;
    // The bitmap shown before; null for none.
    HBITMAP SetBitmap(HBITMAP bitmap);
    HBITMAP GetBitmap() const { return m_bitmap; }

private:
    HBITMAP m_bitmap = nullptr;
};
