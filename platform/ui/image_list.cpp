/*
 * Cuts bitmap strips into equal ARGB tiles whose mask-coloured pixels become transparent, and
 * hands them out by index. The tile width comes from Create or, when none is set, from the first
 * bitmap added.
 */
#include "platform/ui/image_list.h"

#include <QImage>

#include "platform/ui/picture_internal.h"

CImageList::CImageList() = default;
CImageList::~CImageList() = default;

BOOL CImageList::Create(HBITMAP strip, int cx, COLORREF mask) {
    m_images.clear();
    m_cx = cx;
    if (cx <= 0) return FALSE;
    return Add(strip, mask) >= 0 ? TRUE : FALSE;
}

int CImageList::Add(HBITMAP bitmap, COLORREF mask) {
    const QImage* source = platform::ui::detail::ImageOf(bitmap);
    if (source == nullptr || source->isNull()) return -1;
    if (m_cx <= 0) m_cx = source->width();
    const int first = static_cast<int>(m_images.size());
    const QRgb transparent = qRgb(GetRValue(mask), GetGValue(mask), GetBValue(mask));
    // A remainder narrower than one tile is dropped: a strip 50 pixels wide with m_cx 16 gives
    // tiles at 0, 16 and 32, and its last 2 pixels are ignored.
    for (int x = 0; x + m_cx <= source->width(); x += m_cx) {
        QImage image = source->copy(x, 0, m_cx, source->height()).convertToFormat(QImage::Format_ARGB32);
        for (int py = 0; py < image.height(); ++py)
            for (int px = 0; px < image.width(); ++px)
                if ((image.pixel(px, py) & 0xFFFFFF) == (transparent & 0xFFFFFF)) image.setPixel(px, py, 0);
        m_images.push_back(std::move(image));
    }
    return static_cast<int>(m_images.size()) > first ? first : -1;
}

int CImageList::GetImageCount() const { return static_cast<int>(m_images.size()); }

const QImage* CImageList::Image(int index) const {
    // The pointer leads into the vector, so a later Add or Create can invalidate it.
    return index >= 0 && index < GetImageCount() ? &m_images[static_cast<std::size_t>(index)] : nullptr;
}
