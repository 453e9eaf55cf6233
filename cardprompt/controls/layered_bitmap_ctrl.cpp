/*
 * Composes bitmap layers into a back buffer in list order, so a later layer covers an earlier one,
 * and copies that buffer to the screen when painting. Refresh sorts, renders and invalidates;
 * RenderArea also records what each layer showed, and RefreshChanged compares the layers with that
 * record to redraw just the rectangle that differs. A layer being dragged is left out of the
 * buffer and drawn over it by OnPaint until the button is released. Hit-testing relies on regions,
 * which the caller must have built with BuildRegion and shifted to control coordinates beforehand.
 */
#include "cardprompt/controls/layered_bitmap_ctrl.h"

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>

namespace {

COLORREF PixelOf(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return RGB(qRed(p), qGreen(p), qBlue(p));
}

// Right and bottom are exclusive: a 4 by 4 bitmap at (10, 5) gives {10, 5, 14, 9}. A layer without
// a picture gives an empty rectangle, which the callers that join or intersect rectangles then
// ignore.
CRect RectOf(const CLayerInfo& layer) {
    const QImage* image = platform::ui::ImageOfBitmap(layer.m_hBitmap);
    if (image == nullptr) return {};
    return {layer.m_nX, layer.m_nY, layer.m_nX + image->width(), layer.m_nY + image->height()};
}

bool Empty(const CRect& rect) { return rect.Width() <= 0 || rect.Height() <= 0; }

// The transparent colour is the sample pixel's, when the layer names one inside its bitmap.
void TakeSampleColour(CLayerInfo& layer, const QImage& image) {
    // The default sample of -1 fails this test, so a layer without a sample point keeps the
    // m_crTransparent it was given.
    if (layer.m_nSampleX >= 0 && layer.m_nSampleX < image.width() && layer.m_nSampleY >= 0 &&
        layer.m_nSampleY < image.height())
        layer.m_crTransparent = PixelOf(image, layer.m_nSampleX, layer.m_nSampleY);
}

}  // namespace

// Layer pictures in the painter's own pixel format, a transparent colour taken out, made once per
// picture and colour: the prompt renders its reader picture again for each key, and a picture of
// few colours would otherwise be expanded on every render.
struct CLayeredBitmapCtrl::PreparedImages {
    struct Copy {
        qint64 key;
        bool transparent;
        COLORREF colour;
        QImage image;
    };
    std::vector<Copy> copies;

    // The returned reference points into the vector and holds only until the next call, which may
    // add or erase a copy; DrawLayer uses it up at once.
    const QImage& Of(const QImage& image, bool transparent, COLORREF colour) {
        // The colour is compared for transparent copies only, because an opaque copy comes out the
        // same whatever the colour is. A picture whose pixels are changed gets a new cacheKey and
        // so a new copy.
        for (const Copy& copy : copies)
            if (copy.key == image.cacheKey() && copy.transparent == transparent && (!transparent || copy.colour == colour))
                return copy.image;
        QImage out;
        if (transparent) {
            // Compared in the format with unmultiplied alpha, where a pixel's colour bits are
            // still the ones PixelOf reads.
            out = image.convertToFormat(QImage::Format_ARGB32);
            // COLORREF keeps red in the low byte and QRgb keeps it in the third, so the colour is
            // repacked by channel: RGB(255, 0, 0) is 0x0000FF but becomes the key 0xFF0000. Alpha
            // is masked off on both sides of the comparison.
            const QRgb key = qRgb(GetRValue(colour), GetGValue(colour), GetBValue(colour)) & 0xFFFFFF;
            for (int y = 0; y < out.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
                for (int x = 0; x < out.width(); ++x)
                    if ((line[x] & 0xFFFFFF) == key) line[x] = 0;
            }
            out = out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        } else {
            out = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        }
        // A picture no layer shows any more is not kept for ever.
        if (copies.size() >= 32) copies.erase(copies.begin());
        // At most 32 copies are held; the one dropped is the one made first, not the one least
        // recently used.
        copies.push_back({image.cacheKey(), transparent, colour, std::move(out)});
        return copies.back().image;
    }
};

// Takes the sample colour again on each draw and writes it into the layer, so a bitmap exchanged
// since BuildRegion is drawn with its own sample pixel's colour taken out. A layer without a
// picture draws nothing.
void CLayeredBitmapCtrl::DrawLayer(CDC& dc, CLayerInfo& layer) {
    const QImage* image = platform::ui::ImageOfBitmap(layer.m_hBitmap);
    if (image == nullptr || image->isNull()) return;
    if (layer.m_bTransparent) TakeSampleColour(layer, *image);
    if (!m_prepared) m_prepared = std::make_unique<PreparedImages>();
    dc.DrawImage(m_prepared->Of(*image, layer.m_bTransparent, layer.m_crTransparent), layer.m_nX, layer.m_nY);
}

CLayeredBitmapCtrl::CLayeredBitmapCtrl() = default;
CLayeredBitmapCtrl::~CLayeredBitmapCtrl() = default;

bool CLayeredBitmapCtrl::AddLayer(const CLayerInfo& layer) {
    if (FindLayer(layer.m_nId) != nullptr) return false;
    m_layers.push_back(layer);
    // Whatever z-order the caller's layer carried is replaced. Growing the list may move the
    // layers in memory, so pointers from FindLayer must not be kept across this call.
    m_layers.back().m_nZOrder = static_cast<int>(m_layers.size()) - 1;
    return true;
}

// Collects each row's runs of pixels that differ from the transparent colour as rectangles one
// pixel high. The colour counts even when m_bTransparent is off: with the default of 0 and no
// sample pixel, black pixels stay out of the region.
bool CLayeredBitmapCtrl::BuildRegion(CLayerInfo& layer) {
    const QImage* image = platform::ui::ImageOfBitmap(layer.m_hBitmap);
    if (image == nullptr || image->isNull()) return false;
    TakeSampleColour(layer, *image);
    CRgn region;
    for (int y = 0; y < image->height(); ++y) {
        int x = 0;
        while (x < image->width()) {
            while (x < image->width() && PixelOf(*image, x, y) == layer.m_crTransparent) ++x;
            const int start = x;
            while (x < image->width() && PixelOf(*image, x, y) != layer.m_crTransparent) ++x;
            // A row that ends in transparent pixels leaves an empty last run, which is skipped. A
            // row of four whose first pixel is transparent adds {1, y, 4, y + 1}.
            if (x > start) region.Union({start, y, x, y + 1});
        }
    }
    layer.m_rgn = region;
    layer.m_bHasRegion = true;
    return true;
}

// The pointer leads into the list: after a sort or BringToTop it may address a different layer, so
// look the id up again.
CLayerInfo* CLayeredBitmapCtrl::FindLayer(int id) {
    auto it = std::find_if(m_layers.begin(), m_layers.end(), [id](const CLayerInfo& l) { return l.m_nId == id; });
    return it == m_layers.end() ? nullptr : &*it;
}

bool CLayeredBitmapCtrl::BringToTop(int id) {
    if (FindLayer(id) == nullptr) return false;
    // Sorting comes first because the rotation works on list positions, and the layer is searched
    // for again because sorting may have moved it.
    SortLayers();
    // Sorted, the layer's new z-order (above all others) only moves it to the end of the list.
    const auto it = std::find_if(m_layers.begin(), m_layers.end(), [id](const CLayerInfo& l) { return l.m_nId == id; });
    // The layers behind it each move down one place and keep their order: ids 1, 2, 3 with 1
    // raised become 2, 3, 1.
    std::rotate(it, it + 1, m_layers.end());
    // Renumbering removes gaps and ties, so the next SortLayers leaves this order alone. Nothing
    // is rendered here; the caller refreshes.
    for (std::size_t i = 0; i < m_layers.size(); ++i) m_layers[i].m_nZOrder = static_cast<int>(i);
    return true;
}

void CLayeredBitmapCtrl::SortLayers() {
    const auto byZ = [](const CLayerInfo& a, const CLayerInfo& b) { return a.m_nZOrder < b.m_nZOrder; };
    // The stable sort leaves layers of equal z-order in their list order, so repeated refreshes do
    // not swap overlapping pictures.
    if (!std::is_sorted(m_layers.begin(), m_layers.end(), byZ)) std::stable_sort(m_layers.begin(), m_layers.end(), byZ);
}

// Draws in the present list order and neither sorts nor invalidates; a caller that changed
// z-orders must sort first.
bool CLayeredBitmapCtrl::Render() {
    RenderArea(nullptr);
    return true;
}

void CLayeredBitmapCtrl::RenderArea(const CRect* area) {
    CRect client;
    GetClientRect(&client);
    // At least 1 by 1, since a QImage of no size is null and cannot be painted on. OnPaint and
    // RefreshChanged apply the same minimum when they compare sizes.
    const QSize size(std::max(client.Width(), 1), std::max(client.Height(), 1));
    // With a transparent background the buffer keeps where no layer drew: clear, for what lies beneath.
    const QImage::Format format = m_bTransparentBackground ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (!m_backBuffer || m_backBuffer->size() != size || m_backBuffer->format() != format) {
        m_backBuffer = std::make_unique<QImage>(size, format);
        // A new image starts with undefined pixels, so a request for part of it becomes a full
        // render.
        area = nullptr;
    }
    QPainter painter(m_backBuffer.get());
    CDC dc(painter, {size.width(), size.height()});
    CRect fill{0, 0, size.width(), size.height()};
    if (area != nullptr) {
        fill = *area;
        // With the clip set, all the layers can be drawn in their usual order and the pixels
        // outside the area stay as they were.
        painter.setClipRect(fill.left, fill.top, fill.Width(), fill.Height());
    }
    if (m_bTransparentBackground) {
        // Source mode overwrites the pixels. Drawn with SourceOver, a transparent fill would
        // change nothing and the previous picture would remain.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(fill.left, fill.top, fill.Width(), fill.Height(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        dc.FillSolidRect(fill, m_crBackground);
    }
    m_shown.clear();
    for (CLayerInfo& layer : m_layers) {
        if (layer.m_bVisible) DrawLayer(dc, layer);
        // Recorded after DrawLayer, which may have updated the transparent colour, and for hidden
        // layers too, because ChangedArea pairs the records with the layers by index.
        m_shown.push_back({layer.m_nId, layer.m_bVisible, RectOf(layer), layer.m_hBitmap, layer.m_bTransparent,
                           layer.m_crTransparent});
    }
}

// Gives the bounding rectangle of the old and new places of the changed layers. A 4 by 4 layer
// moved from (17, 20) to (30, 20) yields {17, 20, 34, 24}. True with an empty area means that
// nothing visible changed; false means the layers' number or order differs and all must be drawn.
bool CLayeredBitmapCtrl::ChangedArea(CRect& area) const {
    if (m_shown.size() != m_layers.size()) return false;
    area = {};
    auto add = [&area](const CRect& rect) {
        // Joining an empty rectangle at the origin would stretch the area to the control's corner.
        if (Empty(rect)) return;
        area = Empty(area) ? rect
                                  : CRect{std::min(area.left, rect.left), std::min(area.top, rect.top),
                                          std::max(area.right, rect.right), std::max(area.bottom, rect.bottom)};
    };
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const CLayerInfo& layer = m_layers[i];
        const Shown& was = m_shown[i];
        if (was.id != layer.m_nId) return false;
        // A layer hidden then and now may have moved or changed its bitmap without any effect on
        // the picture.
        if (!was.visible && !layer.m_bVisible) continue;
        const CRect now = RectOf(layer);
        if (was.visible == layer.m_bVisible && was.rect == now && was.bitmap == layer.m_hBitmap &&
            was.transparent == layer.m_bTransparent && (!was.transparent || was.colour == layer.m_crTransparent))
            continue;
        if (was.visible) add(was.rect);
        if (layer.m_bVisible) add(now);
    }
    return true;
}

void CLayeredBitmapCtrl::Refresh() {
    SortLayers();
    Render();
    Invalidate(FALSE);
}

void CLayeredBitmapCtrl::RefreshChanged() {
    // Must come before ChangedArea, which would otherwise compare the records with an order that
    // is about to change.
    SortLayers();
    CRect client;
    GetClientRect(&client);
    CRect area;
    // A buffer dropped by SetTransparentBackground counts as another size and leads to a full
    // refresh. A new background colour is not noticed here; it needs Refresh.
    const bool sameSize = m_backBuffer && m_backBuffer->width() == std::max(client.Width(), 1) &&
                          m_backBuffer->height() == std::max(client.Height(), 1);
    if (!sameSize || !ChangedArea(area)) {
        Refresh();
        return;
    }
    if (Empty(area)) return;
    RenderArea(&area);
    InvalidateRect(area, FALSE);
}

// Only stores the choice: the background colour itself changes at the next WM_SYSCOLORCHANGE.
void CLayeredBitmapCtrl::SetUseSystemColour(bool on, bool windowColour) {
    m_bUseSystemColour = on;
    m_bWindowColour = windowColour;
}

void CLayeredBitmapCtrl::SetTransparentBackground(bool on) {
    // Set before the widget attribute, because PaintsWholeClientArea reads it.
    m_bTransparentBackground = on;
    // What lies beneath is painted first only for a control that does not cover all of itself.
    if (QWidget* widget = GetWidget()) widget->setAttribute(Qt::WA_OpaquePaintEvent, PaintsWholeClientArea());
    // The other mode needs another pixel format. The next paint or refresh builds the buffer anew;
    // this call does not ask for a repaint.
    m_backBuffer.reset();
}

void CLayeredBitmapCtrl::OnPaint(CDC& dc) {
    // The back buffer covers the whole control (nothing beneath it is painted first), unless its
    // background is transparent.
    const CSize size = dc.GetSize();
    // Covers a first paint before any refresh as well as a control resized since the last render.
    if (!m_backBuffer || m_backBuffer->width() != std::max(size.cx, 1) || m_backBuffer->height() != std::max(size.cy, 1))
        Render();
    dc.DrawImage(*m_backBuffer, 0, 0);
    // A dragged layer is drawn where it is now; layers above it are drawn over it again where they
    // overlap, unless it stays on top while dragged.
    const CLayerInfo* dragged = nullptr;
    for (CLayerInfo& layer : m_layers) {
        if (layer.m_bDragging) {
            DrawLayer(dc, layer);
            dragged = &layer;
        } else if (dragged != nullptr && !dragged->m_bStayOnTopWhileDragged && layer.m_bVisible) {
            const CRect a = RectOf(*dragged), b = RectOf(layer);
            // The intersection of both rectangles: {0, 0, 10, 10} and {6, 4, 16, 14} give {6, 4,
            // 10, 10}. Without an overlap the width or height is zero or negative.
            const CRect overlap{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                                std::min(a.bottom, b.bottom)};
            if (overlap.Width() > 0 && overlap.Height() > 0) {
                // Saved and restored so that the clip does not cut off the layers and frames drawn
                // after this one.
                dc.Painter().save();
                dc.Painter().setClipRect(overlap.left, overlap.top, overlap.Width(), overlap.Height());
                DrawLayer(dc, layer);
                dc.Painter().restore();
            }
        }
        if (layer.m_bSelected) {
            CRect frame = RectOf(layer);
            // The frame lies one pixel outside the picture. It is drawn at paint time only and
            // never enters the back buffer.
            frame = {frame.left - 1, frame.top - 1, frame.right + 1, frame.bottom + 1};
            dc.FrameRect(frame, layer.m_crFrame);
        }
    }
}

void CLayeredBitmapCtrl::OnLButtonDown(UINT /*flags*/, CPoint point) {
    // Searched from the top layer down. The first visible layer hit ends the search even if it is
    // neither movable nor selectable, so it shields the layers beneath it.
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        if (!it->m_bVisible || !it->m_bHasRegion || !it->m_rgn.PtInRegion(point)) continue;
        if (it->m_bMovable) {
            it->m_bDragging = true;
            it->m_nLastMouseX = point.x;
            it->m_nLastMouseY = point.y;
            // Out of the back buffer while it moves; painted on its own meanwhile.
            it->m_bVisible = false;
        }
        if (it->m_bSelectable) {
            it->m_bSelected = true;
            it->m_nLastMouseX = point.x;
            it->m_nLastMouseY = point.y;
        }
        break;
    }
    // Renders the buffer without the layer just picked up, so that its old place shows what lies
    // below.
    Refresh();
}

void CLayeredBitmapCtrl::OnMouseMove(UINT flags, CPoint point) {
    if ((flags & MK_LBUTTON) == 0) return;
    for (CLayerInfo& layer : m_layers) {
        if (!layer.m_bDragging && !layer.m_bSelected) continue;
        // Moves by the distance since the last mouse position, so the layer keeps its offset from
        // the pointer: from (5, 5) to (25, 15) adds 20 and 10.
        const int dx = point.x - layer.m_nLastMouseX, dy = point.y - layer.m_nLastMouseY;
        layer.m_nX += dx;
        layer.m_nY += dy;
        // The region has to follow the picture, or the next click would still be tested against
        // the old place.
        layer.m_rgn.Offset(dx, dy);
        layer.m_nLastMouseX = point.x;
        layer.m_nLastMouseY = point.y;
        m_bDragActive = true;
    }
    // A repaint without a render is enough for a dragged layer, as OnPaint draws it at its current
    // position over the unchanged buffer.
    if (m_bDragActive) Invalidate(FALSE);
}

void CLayeredBitmapCtrl::OnLButtonUp(UINT /*flags*/, CPoint /*point*/) {
    for (CLayerInfo& layer : m_layers) {
        if (layer.m_bDragging) {
            // Made visible again before the Refresh below, which then draws the layer into the
            // buffer where it was dropped. Its z-order is unchanged.
            layer.m_bVisible = true;
            layer.m_bDragging = false;
        }
        layer.m_bSelected = false;
    }
    m_bDragActive = false;
    Refresh();
}

LRESULT CLayeredBitmapCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SYSCOLORCHANGE && m_bUseSystemColour) {
        m_crBackground = GetSysColor(m_bWindowColour ? COLOR_WINDOW : COLOR_BTNFACE);
        Render();
        Invalidate(FALSE);
    }
    // The message goes on to the base class even when it was handled above.
    return CWnd::WindowProc(message, wParam, lParam);
}
