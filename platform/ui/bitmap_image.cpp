/*
 * Draws a bitmap plain, greyed or with one colour left out, reading it through Source() from
 * either a borrowed handle or an owned bitmap. The plain and grey draws keep fitted copies, made
 * on the first paint and reused while the target size stays the same. Setting another bitmap or
 * changing the divisor drops these copies; painting does not compare them with the source's
 * pixels.
 */
#include "platform/ui/bitmap_image.h"

#include <QImage>
#include <algorithm>

CBitmapImage::CBitmapImage() = default;
CBitmapImage::~CBitmapImage() = default;

const QImage* CBitmapImage::Source() const {
    return m_owned ? platform::ui::ImageOfBitmap(m_owned->Get()) : platform::ui::ImageOfBitmap(m_bitmap);
}

void CBitmapImage::Forget() {
    m_grey.reset();
    m_stretched.reset();
    m_greyStretched.reset();
}

void CBitmapImage::SetBitmap(HBITMAP bitmap) {
    m_owned.reset();
    // The handle is only borrowed, and m_owned must be empty here because Source() prefers it.
    m_bitmap = bitmap;
    Forget();
}

void CBitmapImage::TakeBitmap(std::unique_ptr<platform::ui::OwnedBitmap> bitmap) {
    m_owned = std::move(bitmap);
    m_bitmap = nullptr;
    Forget();
}

bool CBitmapImage::IsEmpty() const {
    const QImage* image = Source();
    return image == nullptr || image->isNull();
}

CSize CBitmapImage::GetSize() const {
    const QImage* image = Source();
    return image ? CSize{image->width(), image->height()} : CSize{};
}

void CBitmapImage::SetDivisor(int divisor) {
    divisor = std::max(divisor, 1);
    if (divisor != m_divisor) Forget();
    m_divisor = divisor;
}

const QImage& CBitmapImage::Grey() const {
    if (!m_grey) {
        const QImage* source = Source();
        // Four bytes a pixel are needed for the QRgb access below; a palette image would be
        // misread.
        QImage grey = source ? source->convertToFormat(QImage::Format_RGB32) : QImage();
        for (int y = 0; y < grey.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
            for (int x = 0; x < grey.width(); ++x) {
                const QRgb p = line[x];
                // The weights add up to 100, so divisor 100 keeps the brightness and 200 halves
                // it. With 50, a pixel of 200,200,200 gives 20000 / 50 = 400, capped at 255.
                const int value = std::min(255, (30 * qRed(p) + 59 * qGreen(p) + 11 * qBlue(p)) / m_divisor);
                line[x] = qRgb(value, value, value);
            }
        }
        m_grey = std::make_unique<QImage>(std::move(grey));
    }
    return *m_grey;
}

// `fitted` is matched by size alone, so each source image needs its own slot, emptied when that
// image changes.
void CBitmapImage::DrawFitted(CDC& dc, const QImage& image, const CRect& to, std::unique_ptr<QImage>& fitted) const {
    if (image.isNull() || to.Width() <= 0 || to.Height() <= 0) return;
    const QSize size(to.Width(), to.Height());
    // A picture of 256 colours or fewer would be expanded and scaled whole on every paint, however
    // small the part of the window that needs it: a key on the PIN prompt repaints a few cells.
    if (!fitted || fitted->size() != size) {
        const QImage::Format format =
            image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
        const QImage scaled = image.size() == size ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        fitted = std::make_unique<QImage>(scaled.convertToFormat(format));
    }
    dc.DrawImage(*fitted, to.left, to.top);
}

void CBitmapImage::DrawStretched(CDC& dc, const CRect& to) const {
    if (const QImage* image = Source()) DrawFitted(dc, *image, to, m_stretched);
}

void CBitmapImage::DrawGrey(CDC& dc, const CRect& to) const {
    if (!IsEmpty()) DrawFitted(dc, Grey(), to, m_greyStretched);
}

void CBitmapImage::DrawTransparent(CDC& dc, const CRect& to, COLORREF transparent) const {
    // Works from the source on each call, without a kept copy.
    if (const QImage* image = Source()) dc.TransparentImage(*image, to, transparent);
}
