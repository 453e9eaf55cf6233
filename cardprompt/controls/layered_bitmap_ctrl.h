// CLayeredBitmapCtrl: a static control that composes its picture from bitmap layers (position,
// z-order, visibility, optionally a transparent colour) into a back buffer, and hit-tests the layers
// by the regions of their non-transparent pixels; layers may be dragged or selected with the mouse.
// CLayerInfo is one layer, copied by value into the control's list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/wnd.h"

class QImage;

class CLayerInfo {
public:
    CLayerInfo() = default;
    CLayerInfo(int id, std::string name) : m_nId(id), m_strName(std::move(name)) {}
    CLayerInfo(const CLayerInfo&) = default;
    CLayerInfo& operator=(const CLayerInfo&) = default;
    CLayerInfo(CLayerInfo&&) = default;
    CLayerInfo& operator=(CLayerInfo&&) = default;
    virtual ~CLayerInfo() = default;

    int m_nId = 0;
    int m_nZOrder = 0;
    std::string m_strName;
    bool m_bVisible = false;
    bool m_bHasRegion = false;
    bool m_bMovable = false;
    bool m_bDragging = false;
    bool m_bStayOnTopWhileDragged = true;
    int m_nLastMouseX = 0;
    int m_nLastMouseY = 0;
    bool m_bTransparent = false;
    COLORREF m_crTransparent = 0;
    // The pixel of the bitmap whose colour is the transparent one; x = -1: none.
    int m_nSampleX = -1;
    int m_nSampleY = -1;
    int m_nX = 0;
    int m_nY = 0;
    bool m_bSelectable = false;
    bool m_bSelected = false;
    COLORREF m_crFrame = RGB(255, 0, 0);
    HBITMAP m_hBitmap = nullptr;
    // The non-transparent pixels, in control coordinates once the caller shifted it by (x, y).
    CRgn m_rgn;
};

class CLayeredBitmapCtrl : public CWnd {
public:
    CLayeredBitmapCtrl();
    ~CLayeredBitmapCtrl() override;

    // Appends a copy with z-order = the number of layers; false when a layer with its id exists.
    bool AddLayer(const CLayerInfo& layer);
    // The region of the layer's pixels that differ from its transparent colour (taken from the sample
    // pixel when there is one), in bitmap coordinates; false without a bitmap.
    static bool BuildRegion(CLayerInfo& layer);
    // The first layer with the id in list order, or null; the caller may change its flags.
    CLayerInfo* FindLayer(int id);
    // The layer last; z-orders then 0..n-1 in list order. False for an unknown id.
    bool BringToTop(int id);
    // Ascending z-order (the order of equal ones is not defined).
    void SortLayers();
    // Rebuilds the back buffer from the visible layers, bottom to top.
    bool Render();
    // Sorts, renders and repaints.
    void Refresh();
    // As Refresh, but renders and repaints only where a layer changed since the last render (shown,
    // hidden, moved, another bitmap or transparent colour); all of it when the order or size did.
    void RefreshChanged();

    const std::vector<CLayerInfo>& GetLayers() const { return m_layers; }
    void SetBackgroundColour(COLORREF colour) { m_crBackground = colour; }
    // When on, where no layer covers the control what lies beneath it shows (its dialog's
    // background) in place of the background colour: a picture smaller than its control then has
    // no band of that colour around it.
    void SetTransparentBackground(bool on);
    // When on, a change of the system's colours makes the background the button face (or the window)
    // colour and renders again.
    void SetUseSystemColour(bool on, bool windowColour = false);

    void OnPaint(CDC& dc) override;
    bool PaintsWholeClientArea() const override { return !m_bTransparentBackground; }
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    struct PreparedImages;
    // What a layer showed at the last render.
    struct Shown {
        int id;
        bool visible;
        CRect rect;
        HBITMAP bitmap;
        bool transparent;
        COLORREF colour;
    };
    void DrawLayer(CDC& dc, CLayerInfo& layer);
    // Renders the visible layers into the back buffer within `area` (all of it when null).
    void RenderArea(const CRect* area);
    // Where the layers differ from the last render; false when that is not a matter of places.
    bool ChangedArea(CRect& area) const;

    std::unique_ptr<QImage> m_backBuffer;
    std::unique_ptr<PreparedImages> m_prepared;
    std::vector<CLayerInfo> m_layers;
    std::vector<Shown> m_shown;
    bool m_bDragActive = false;
    COLORREF m_crBackground = 0;
    bool m_bUseSystemColour = false;
    bool m_bWindowColour = false;
    bool m_bTransparentBackground = false;
};
