// Drawing for windows that paint themselves: colours, points, rectangles, regions, fonts and the
// device context CDC that a window's OnPaint and OnEraseBkgnd draw with (over Qt's painter). Only
// what painted controls use; no printing, no mapping modes.
#pragma once

#include <QRegion>
#include <memory>
#include <string>

#include "platform/ui/picture.h"
#include "platform/ui/ui_types.h"

class QPainter;
class QImage;

using COLORREF = DWORD;
constexpr COLORREF RGB(int r, int g, int b) {
    return COLORREF(r & 0xFF) | COLORREF(g & 0xFF) << 8 | COLORREF(b & 0xFF) << 16;
}
constexpr int GetRValue(COLORREF c) { return int(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return int(c >> 8 & 0xFF); }
constexpr int GetBValue(COLORREF c) { return int(c >> 16 & 0xFF); }

struct CPoint {
    int x = 0, y = 0;
    bool operator==(const CPoint&) const = default;
};

struct CSize {
    int cx = 0, cy = 0;
};

// left/top inclusive, right/bottom exclusive, as Windows' rectangles.
struct CRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    bool operator==(const CRect&) const = default;
};
using RECT = CRect;

// A set of pixels (a union of rectangles), for hit tests.
class CRgn {
public:
    void Union(const CRect& rect);
    void Offset(int dx, int dy) { m_region.translate(dx, dy); }
    bool PtInRegion(CPoint p) const { return m_region.contains(QPoint(p.x, p.y)); }
    bool IsEmpty() const { return m_region.isEmpty(); }
    int RectCount() const { return m_region.rectCount(); }
    const QRegion& Region() const { return m_region; }

private:
    QRegion m_region;
};

// A font by family, pixel height and weight (400 normal, 700 bold). A family that is not installed
// falls back to the nearest sans-serif face.
struct CFontSpec {
    std::string family = "Tahoma";
    int height = 13;
    int weight = 400;
};

// DrawText formats.
inline constexpr UINT DT_LEFT = 0x0;
inline constexpr UINT DT_CENTER = 0x1;
inline constexpr UINT DT_RIGHT = 0x2;
inline constexpr UINT DT_VCENTER = 0x4;
inline constexpr UINT DT_SINGLELINE = 0x20;
inline constexpr UINT DT_WORDBREAK = 0x10;
inline constexpr UINT DT_EDITCONTROL = 0x2000;
inline constexpr UINT DT_END_ELLIPSIS = 0x8000;

// DrawFrameControl: the check-box and radio-button frames, flat, checked or inactive.
inline constexpr UINT DFC_BUTTON = 4;
inline constexpr UINT DFCS_BUTTONCHECK = 0x0;
inline constexpr UINT DFCS_BUTTONRADIO = 0x4;
inline constexpr UINT DFCS_CHECKED = 0x400;
inline constexpr UINT DFCS_INACTIVE = 0x100;
inline constexpr UINT DFCS_FLAT = 0x4000;

// Background modes.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// System colours this facade knows.
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
COLORREF GetSysColor(int index);

class CDC {
public:
    // Draws with a painter that the caller keeps; `size` is the drawing area's (client) size.
    CDC(QPainter& painter, CSize size) : m_painter(painter), m_size(size) {}

    CSize GetSize() const { return m_size; }
    void FillSolidRect(const CRect& rect, COLORREF colour);
    // A one-pixel frame in the colour.
    void FrameRect(const CRect& rect, COLORREF colour);
    // Top and left edge in one colour, bottom and right in the other (a raised or sunken edge).
    void Draw3dRect(const CRect& rect, COLORREF topLeft, COLORREF bottomRight);
    void SetPixel(int x, int y, COLORREF colour);

    // The bitmap at its own size with its top-left corner at (x, y); a null bitmap draws nothing.
    void DrawBitmap(HBITMAP bitmap, int x, int y);
    void DrawImage(const QImage& image, int x, int y);
    // The bitmap repeated over the rectangle from its top-left corner, cut at its edges.
    void TileBitmap(HBITMAP bitmap, const CRect& area);
    // The bitmap stretched over the rectangle.
    void StretchBitmap(HBITMAP bitmap, const CRect& to);
    void StretchImage(const QImage& image, const CRect& to);
    // The bitmap stretched over the rectangle, leaving the pixels of `transparent` undrawn.
    void TransparentBitmap(HBITMAP bitmap, const CRect& to, COLORREF transparent);
    void TransparentImage(const QImage& image, const CRect& to, COLORREF transparent);
    void DrawIcon(HICON icon, int x, int y, int size);

    void SelectFont(const CFontSpec& font);
    void SetTextColor(COLORREF colour) { m_textColour = colour; }
    void SetBkMode(int mode) { m_bkMode = mode; }
    void SetBkColor(COLORREF colour) { m_bkColour = colour; }
    // The text in the rectangle with the DT_ format flags; gives the height of the text drawn.
    int DrawText(const std::string& text, const CRect& rect, UINT format);
    void TextOut(int x, int y, const std::string& text);
    // The height of one line in the selected font.
    int GetLineHeight() const;

    BOOL DrawFrameControl(const CRect& rect, UINT type, UINT state);

    QPainter& Painter() { return m_painter; }

private:
    QPainter& m_painter;
    CSize m_size;
    COLORREF m_textColour = 0;
    COLORREF m_bkColour = RGB(255, 255, 255);
    int m_bkMode = OPAQUE;
};

namespace platform::ui {

// The image of a bitmap handle, or null.
const QImage* ImageOfBitmap(HBITMAP bitmap);
// A bitmap handle owned by the caller: kept while the returned object lives.
class OwnedBitmap {
public:
    explicit OwnedBitmap(const QImage& image);
    ~OwnedBitmap();
    HBITMAP Get() const;

private:
    std::unique_ptr<QImage> m_image;
};

// A bitmap from a device-independent bitmap's parts as a ".bmp" file holds them after its 14-byte
// file header: the header with its colour table, and the pixel bits. Null when they are no bitmap.
std::unique_ptr<OwnedBitmap> CreateDibBitmap(const std::string& headerAndColours, const std::string& bits);

}  // namespace platform::ui
