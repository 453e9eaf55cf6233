// CBitmapImage: the image-drawing kit's picture: a bitmap drawn stretched, in grey (darkened by a
// divisor), or with a transparent colour. The grey picture and each stretched one are made once per
// bitmap, divisor and size and kept, so repainting part of a large window only copies pixels. Not a
// loader: bitmaps come from picture.h or from a snapshot (screen.h).
#pragma once

#include <memory>

#include "platform/ui/gdi.h"

class QImage;

class CBitmapImage {
public:
    CBitmapImage();
    ~CBitmapImage();
    CBitmapImage(const CBitmapImage&) = delete;
    CBitmapImage& operator=(const CBitmapImage&) = delete;

    // A bitmap the caller keeps (a program picture); null empties the image.
    void SetBitmap(HBITMAP bitmap);
    // A bitmap the image keeps from now on (a snapshot).
    void TakeBitmap(std::unique_ptr<platform::ui::OwnedBitmap> bitmap);
    bool IsEmpty() const;
    CSize GetSize() const;

    // Grey of a pixel = (30 * red + 59 * green + 11 * blue) / divisor (at most 255); 100 is plain
    // luminance, larger values darken.
    void SetDivisor(int divisor);
    int GetDivisor() const { return m_divisor; }

    void DrawStretched(CDC& dc, const CRect& to) const;
    void DrawGrey(CDC& dc, const CRect& to) const;
    void DrawTransparent(CDC& dc, const CRect& to, COLORREF transparent) const;

    // The grey picture itself (made now when it is not yet).
    const QImage& Grey() const;

private:
    const QImage* Source() const;
    // The picture at the size of `to`, in the painter's own pixel format, made when the size changed.
    void DrawFitted(CDC& dc, const QImage& image, const CRect& to, std::unique_ptr<QImage>& fitted) const;
    void Forget();

    HBITMAP m_bitmap = nullptr;
    std::unique_ptr<platform::ui::OwnedBitmap> m_owned;
    int m_divisor = 100;
    mutable std::unique_ptr<QImage> m_grey;
    mutable std::unique_ptr<QImage> m_stretched;
    mutable std::unique_ptr<QImage> m_greyStretched;
};
