/*
 * Carries out GDI-style drawing calls on a QPainter that the caller keeps, translating colours and
 * rectangles to Qt's on the way. Text colour, background colour and background mode are held in
 * CDC and applied at each text call, while the selected font lives in the painter itself, so
 * SelectFont must come before measuring or drawing text. Calls that change the pen, brush, clip or
 * render hints save the painter and restore it. Bitmap handles are turned into images by
 * ImageOfBitmap, and a handle without an image draws nothing; OwnedBitmap makes a handle from an
 * image.
 */
#include "platform/ui/gdi.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <cstdint>
#include <QTextLayout>

#include "platform/ui/picture_internal.h"
#include "platform/ui/qt_text.h"

namespace {

QColor ToColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
// Built from width and height because QRect::right() is the last pixel inside, one less than
// CRect's right: left 0 and right 10 give a QRect of width 10 whose right() is 9.
QRect ToQRect(const CRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

// The image with every pixel of one colour made fully transparent.
QImage WithoutColour(const QImage& image, COLORREF transparent) {
    // In this format each pixel is one 32-bit QRgb, which the cast of the scan line below relies
    // on. The work is done on a copy; the caller's image stays as it was.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    // The comparison masks out alpha, so a pixel matches by colour alone: for RGB(255, 0, 255)
    // both 0xFFFF00FF and 0x80FF00FF are cleared.
    const QRgb key = qRgb(GetRValue(transparent), GetGValue(transparent), GetBValue(transparent));
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (key & 0xFFFFFF)) line[x] = 0;
    }
    return out;
}

}  // namespace

void CRgn::Union(const CRect& rect) { m_region += ToQRect(rect); }

COLORREF GetSysColor(int index) {
    // The application's palette is read at each call, so a changed palette shows at the next
    // painting; without an application the default palette serves.
    const QPalette palette = QApplication::instance() ? QApplication::palette() : QPalette();
    QColor c;
    switch (index) {
        case COLOR_WINDOW:
            c = palette.color(QPalette::Base);
            break;
        case COLOR_BTNSHADOW:
            c = palette.color(QPalette::Dark);
            break;
        case COLOR_BTNHIGHLIGHT:
            c = palette.color(QPalette::Light);
            break;
        // COLOR_BTNFACE comes here, and so does an index not listed above.
        default:
            c = palette.color(QPalette::Button);
            break;
    }
    return RGB(c.red(), c.green(), c.blue());
}

void CDC::FillSolidRect(const CRect& rect, COLORREF colour) { m_painter.fillRect(ToQRect(rect), ToColor(colour)); }

void CDC::FrameRect(const CRect& rect, COLORREF colour) {
    Draw3dRect(rect, colour, colour);
}

// The top and left edges stop one pixel short, so the top-right and bottom-left corners take the
// second colour. For a 10 by 5 rectangle at (0, 0) the top covers x 0 to 8 and the right edge is
// the whole column x = 9.
void CDC::Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight) {
    if (r.Width() <= 0 || r.Height() <= 0) return;
    m_painter.fillRect(QRect(r.left, r.top, r.Width() - 1, 1), ToColor(topLeft));
    m_painter.fillRect(QRect(r.left, r.top, 1, r.Height() - 1), ToColor(topLeft));
    m_painter.fillRect(QRect(r.right - 1, r.top, 1, r.Height()), ToColor(bottomRight));
    m_painter.fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), ToColor(bottomRight));
}

// A filled one-pixel square depends on neither the pen nor its width.
void CDC::SetPixel(int x, int y, COLORREF colour) { m_painter.fillRect(QRect(x, y, 1, 1), ToColor(colour)); }

void CDC::DrawBitmap(HBITMAP bitmap, int x, int y) {
    if (const QImage* image = platform::ui::ImageOfBitmap(bitmap)) DrawImage(*image, x, y);
}

void CDC::DrawImage(const QImage& image, int x, int y) { m_painter.drawImage(QPoint(x, y), image); }

void CDC::TileBitmap(HBITMAP bitmap, const CRect& area) {
    const QImage* image = platform::ui::ImageOfBitmap(bitmap);
    if (image == nullptr || image->isNull() || area.Width() <= 0 || area.Height() <= 0) return;
    m_painter.save();
    m_painter.setClipRect(ToQRect(area));
    // Tiling starts at the area's corner: a 16-pixel image over a width of 40 gives two whole
    // tiles and 8 pixels of a third.
    m_painter.drawTiledPixmap(ToQRect(area), QPixmap::fromImage(*image));
    m_painter.restore();
}

void CDC::StretchBitmap(HBITMAP bitmap, const CRect& to) {
    if (const QImage* image = platform::ui::ImageOfBitmap(bitmap)) StretchImage(*image, to);
}

void CDC::StretchImage(const QImage& image, const CRect& to) {
    if (image.isNull()) return;
    m_painter.drawImage(ToQRect(to), image);
}

void CDC::TransparentBitmap(HBITMAP bitmap, const CRect& to, COLORREF transparent) {
    if (const QImage* image = platform::ui::ImageOfBitmap(bitmap)) TransparentImage(*image, to, transparent);
}

void CDC::TransparentImage(const QImage& image, const CRect& to, COLORREF transparent) {
    if (image.isNull()) return;
    // Stretched without smoothing, so that no blended pixel of the transparent colour shows.
    m_painter.save();
    m_painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // The colour is removed at the image's own size, before stretching, so the comparison sees the
    // original pixel values.
    m_painter.drawImage(ToQRect(to), WithoutColour(image, transparent));
    m_painter.restore();
}

void CDC::DrawIcon(HICON icon, int x, int y, int size) {
    if (icon == nullptr) return;
    QIcon qicon;
    platform::ui::detail::AddToIcon(icon, qicon);
    qicon.paint(&m_painter, QRect(x, y, size, size));
}

void CDC::SelectFont(const CFontSpec& spec) {
    QFont font(platform::ui::ToQt(spec.family));
    font.setStyleHint(QFont::SansSerif);
    // A height of zero or less means 13 pixels. The weight below has only two steps: 599 is still
    // normal, 600 is bold.
    font.setPixelSize(spec.height > 0 ? spec.height : 13);
    font.setWeight(spec.weight >= 600 ? QFont::Bold : QFont::Normal);
    m_painter.setFont(font);
}

int CDC::GetLineHeight() const { return QFontMetrics(m_painter.font()).height(); }

int CDC::DrawText(const std::string& text, const CRect& rect, UINT format) {
    const QString qtext = platform::ui::ToQt(text);
    const QRect box = ToQRect(rect);
    int flags = (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    // Vertical centring needs DT_SINGLELINE as well; DT_VCENTER alone leaves the text at the top.
    // In the line above, DT_CENTER wins when DT_RIGHT is also given.
    flags |= (format & DT_VCENTER) && (format & DT_SINGLELINE) ? Qt::AlignVCenter : Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
    QString shown = qtext;
    const QFontMetrics metrics(m_painter.font());
    // Shortening works on a single line, so wrapped text is left whole even when an ellipsis is
    // asked for.
    if ((format & DT_END_ELLIPSIS) && !(format & DT_WORDBREAK))
        shown = metrics.elidedText(qtext, Qt::ElideRight, box.width());
    // Only the area behind the text is filled, cut to the rectangle, and it must be filled before
    // the text is drawn over it.
    if (m_bkMode == OPAQUE) m_painter.fillRect(metrics.boundingRect(box, flags, shown) & box, ToColor(m_bkColour));
    m_painter.save();
    m_painter.setPen(ToColor(m_textColour));
    QRect drawn;
    m_painter.drawText(box, flags, shown, &drawn);
    m_painter.restore();
    // The height is that of the text as laid out, which for wrapped text can be more than the
    // rectangle's.
    return drawn.height();
}

void CDC::TextOut(int x, int y, const std::string& text) {
    m_painter.save();
    m_painter.setPen(ToColor(m_textColour));
    const QFontMetrics metrics(m_painter.font());
    // y is the top of the line, but Qt places text by its baseline, so the ascent is added: with y
    // 20 and an ascent of 11 the baseline is at 31.
    m_painter.drawText(QPoint(x, y + metrics.ascent()), platform::ui::ToQt(text));
    m_painter.restore();
}

BOOL CDC::DrawFrameControl(const CRect& rect, UINT type, UINT state) {
    if (type != DFC_BUTTON) return FALSE;
    // Flat frames: a one-pixel border in the shadow colour around a white (or, inactive, face)
    // field, with a tick or a dot when checked.
    const bool inactive = (state & DFCS_INACTIVE) != 0;
    const QColor border = ToColor(inactive ? GetSysColor(COLOR_BTNSHADOW) : RGB(0, 0, 0));
    const QColor field = ToColor(inactive ? GetSysColor(COLOR_BTNFACE) : RGB(255, 255, 255));
    // A one-pixel outline reaches one pixel beyond the width and height given to Qt, so a 13 by 13
    // rectangle is drawn as a 12 by 12 box to stay inside.
    const QRect box = ToQRect(rect).adjusted(0, 0, -1, -1);
    m_painter.save();
    m_painter.setPen(border);
    m_painter.setBrush(field);
    if (state & DFCS_BUTTONRADIO) {
        m_painter.setRenderHint(QPainter::Antialiasing, true);
        m_painter.drawEllipse(box);
        if (state & DFCS_CHECKED) {
            m_painter.setBrush(border);
            m_painter.drawEllipse(box.adjusted(4, 4, -4, -4));
        }
    } else {
        m_painter.drawRect(box);
        if (state & DFCS_CHECKED) {
            QPen pen(border, 2);
            m_painter.setPen(pen);
            // The tick's points are fractions of the box in whole numbers. A 12 by 12 box at (0,
            // 0) gives (3, 6), (4, 9) and (9, 3).
            const int l = box.left(), t = box.top(), w = box.width(), h = box.height();
            m_painter.drawPolyline(QPolygon({QPoint(l + w / 4, t + h / 2), QPoint(l + w * 2 / 5, t + h * 3 / 4),
                                             QPoint(l + w * 3 / 4, t + h / 4)}));
        }
    }
    m_painter.restore();
    return TRUE;
}

namespace platform::ui {

const QImage* ImageOfBitmap(HBITMAP bitmap) { return detail::ImageOf(bitmap); }

OwnedBitmap::OwnedBitmap(const QImage& image) : m_image(std::make_unique<QImage>(image)) {}
OwnedBitmap::~OwnedBitmap() = default;
// The handle is the address of the image held here, so it must not be used once this object is
// gone.
HBITMAP OwnedBitmap::Get() const { return reinterpret_cast<HBITMAP>(m_image.get()); }

std::unique_ptr<OwnedBitmap> CreateDibBitmap(const std::string& headerAndColours, const std::string& bits) {
    // The file the parts came from, rebuilt: "BM", the size, two reserved words, the bits' offset.
    const std::uint32_t offset = 14 + static_cast<std::uint32_t>(headerAndColours.size());
    // With 48 bytes of header and colours and 32 bytes of bits, the offset is 62 and the size 94.
    // The loop below writes each value lowest byte first, as the format requires.
    const std::uint32_t size = offset + static_cast<std::uint32_t>(bits.size());
    QByteArray file("BM");
    for (std::uint32_t value : {size, 0u, offset})
        for (int shift = 0; shift < 32; shift += 8) file.append(static_cast<char>(value >> shift & 0xFF));
    file.append(headerAndColours.data(), static_cast<int>(headerAndColours.size()));
    file.append(bits.data(), static_cast<int>(bits.size()));
    QImage image;
    if (!image.loadFromData(file, "BMP")) return nullptr;
    return std::make_unique<OwnedBitmap>(image);
}

}  // namespace platform::ui
