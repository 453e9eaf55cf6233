// CImageList: small pictures of equal size that trees (and lists) show beside their items: cut from
// one bitmap strip (each `cx` pixels wide, the mask colour transparent) or added one by one.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/picture.h"

class QImage;

class CImageList {
public:
    CImageList();
    ~CImageList();
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    // Cuts the strip into images `cx` pixels wide; FALSE for no bitmap or a width of 0.
    BOOL Create(HBITMAP strip, int cx, COLORREF mask);
    // Adds the images of a strip of the list's width (the whole bitmap when the list has none yet);
    // the index of the first, -1 on failure.
    int Add(HBITMAP bitmap, COLORREF mask);
    int GetImageCount() const;

    // The facade's own: the image of an index, null outside.
    const QImage* Image(int index) const;

private:
    int m_cx = 0;
    std::vector<QImage> m_images;
};
