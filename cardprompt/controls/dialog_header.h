// CDialogHeader: the strip across the top of a prompt dialog: an icon, a bold title and a
// description over a stretched background picture, in a raised frame. It makes room for itself in
// its dialog (the dialog grows, the dialog's controls move down).
#pragma once

#include <string>

#include "platform/ui/bitmap_image.h"
#include "platform/ui/wnd.h"

class CDialog;

class CDialogHeader : public CWnd {
public:
    enum Alignment { kLeft = 0, kCentred = 1, kRight = 2 };

    CDialogHeader();

    // Raises the header's height to what its content needs, grows the dialog by it (size only) and
    // makes the header a bordered child of the dialog at (-1, -1).
    BOOL InsertIntoDialog(CDialog* dialog);
    // Every other child window of the dialog moves down by the header's height.
    void MoveControlsDown(CDialog* dialog);

    void SetTitleText(const std::string& text);
    void SetDescText(const std::string& text);
    void SetIconHandle(HICON icon);
    void SetLogo(HBITMAP logo);
    void SetBackgroundBitmap(HBITMAP bitmap);
    void SetAlignment(int alignment);

    int GetHeaderHeight() const { return m_nHeaderHeight; }
    const std::string& GetTitleText() const { return m_strTitle; }
    const std::string& GetDescText() const { return m_strDesc; }

    BOOL OnEraseBkgnd(CDC& dc) override;
    void OnPaint(CDC& dc) override;

private:
    int m_nTitleFontHeight = 15;
    int m_nDescFontHeight = 13;
    int m_nHeaderHeight = 60;
    int m_nIconWidth;
    int m_nIconHeight;
    int m_nEdgeWidth;
    int m_nRightMargin = 1;
    int m_nMargin = 15;
    int m_nTextIndent = 15;
    int m_nDescIndent = 5;
    int m_nAlignment = kLeft;
    bool m_bReserveIconSpace = true;
    HICON m_hIcon = nullptr;
    std::string m_strTitle;
    std::string m_strDesc;
    COLORREF m_crBackground;
    CBitmapImage m_background;
    CBitmapImage m_logo;
    COLORREF m_crLogoTransparent = RGB(255, 255, 255);
};
