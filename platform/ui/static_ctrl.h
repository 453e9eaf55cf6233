// CStatic: the picture frame of a dialog, showing a bitmap or an icon. A bitmap larger than the frame
// is scaled down to fit, keeping its proportions; a smaller one is centred at its own size.
#pragma once

#include "platform/ui/picture.h"
#include "platform/ui/wnd.h"

class CStatic : public CWnd {
public:
    using CWnd::CWnd;
    // The bitmap shown before; null for none.
    HBITMAP SetBitmap(HBITMAP bitmap);
    HBITMAP GetBitmap() const { return m_bitmap; }
    // An icon static: the icon at the system icon size (smaller when the frame is), in place of a
    // bitmap. Gives the icon shown before; null for none. CWnd's window icons are SetIcon(icon, big).
    HICON SetIcon(HICON icon);
    HICON GetIcon() const { return m_icon; }
    using CWnd::GetIcon;
    using CWnd::SetIcon;

private:
    HBITMAP m_bitmap = nullptr;
    HICON m_icon = nullptr;
};
