/*
 * Lays out and paints the header strip of a dialog. InsertIntoDialog() comes first, because it
 * settles the height by which MoveControlsDown() then shifts the other controls. The setters store
 * their value and invalidate the window; the next repaint fills the background and then draws
 * frame, icon, texts and logo over it.
 */
#include "cardprompt/controls/dialog_header.h"

#include <QImage>
#include <algorithm>

#include "platform/ui/dialog.h"
#include "platform/ui/screen.h"

CDialogHeader::CDialogHeader()
    : m_nIconWidth(GetSystemMetrics(SM_CXICON)),
      m_nIconHeight(GetSystemMetrics(SM_CYICON)),
      m_nEdgeWidth(GetSystemMetrics(SM_CXEDGE)),
      m_crBackground(GetSysColor(COLOR_WINDOW)) {}

BOOL CDialogHeader::InsertIntoDialog(CDialog* dialog) {
    if (dialog == nullptr || dialog->GetWidget() == nullptr) return FALSE;
    // With a 32 pixel icon this is 1 + 2 * 15 + 32 = 63. The text needs 1 + 30 + 15 + 13 + 2 = 61,
    // so the icon decides and the default of 60 is raised to 63.
    const int forIcon = m_nRightMargin + 2 * m_nMargin + m_nIconHeight;
    const int forText = m_nRightMargin + 2 * m_nMargin + m_nTitleFontHeight + m_nDescFontHeight + 2;
    m_nHeaderHeight = std::max(m_nHeaderHeight, std::max(forIcon, forText));
    CRect window;
    dialog->GetWindowRect(&window);
    dialog->SetWindowPos(nullptr, 0, 0, window.Width(), window.Height() + m_nHeaderHeight,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    CRect client;
    dialog->GetClientRect(&client);
    // The client width is read after the dialog has grown. Starting at -1 and 22 pixels wider than
    // the client area, the strip has its left, top and right borders outside it, and the bottom
    // line remains as a divider.
    return CreateChild(dialog, {-1, -1, -1 + client.Width() + 22, -1 + m_nHeaderHeight}, 0, WS_VISIBLE | WS_BORDER);
}

void CDialogHeader::MoveControlsDown(CDialog* dialog) {
    // Passing this header leaves it out of the move, so it stays at the top.
    if (dialog != nullptr) dialog->MoveChildWindows(0, m_nHeaderHeight, this);
}

void CDialogHeader::SetTitleText(const std::string& text) {
    m_strTitle = text;
    Invalidate();
}

void CDialogHeader::SetDescText(const std::string& text) {
    m_strDesc = text;
    Invalidate();
}

void CDialogHeader::SetIconHandle(HICON icon) {
    m_hIcon = icon;
    Invalidate();
}

// Without a readable image the transparent colour keeps its last value, white at first.
void CDialogHeader::SetLogo(HBITMAP logo) {
    m_logo.SetBitmap(logo);
    // The logo's top-left pixel gives its transparent colour.
    if (const QImage* image = platform::ui::ImageOfBitmap(logo); image && !image->isNull()) {
        const QRgb corner = image->pixel(0, 0);
        m_crLogoTransparent = RGB(qRed(corner), qGreen(corner), qBlue(corner));
    }
    Invalidate();
}

void CDialogHeader::SetBackgroundBitmap(HBITMAP bitmap) {
    m_background.SetBitmap(bitmap);
    Invalidate();
}

void CDialogHeader::SetAlignment(int alignment) {
    m_nAlignment = alignment;
    Invalidate();
}

BOOL CDialogHeader::OnEraseBkgnd(CDC& dc) {
    const CSize size = dc.GetSize();
    // The plain fill comes first, so the strip has a defined ground even without a picture.
    dc.FillSolidRect({0, 0, size.cx, size.cy}, m_crBackground);
    m_background.DrawStretched(dc, {0, 0, size.cx, size.cy});
    return TRUE;
}

void CDialogHeader::OnPaint(CDC& dc) {
    const CSize size = dc.GetSize();
    const CRect client{0, 0, size.cx, size.cy};
    dc.Draw3dRect(client, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    if (m_hIcon) dc.DrawIcon(m_hIcon, m_nMargin, m_nMargin, m_nIconWidth);

    const UINT align = m_nAlignment == kCentred ? DT_CENTER : m_nAlignment == kRight ? DT_RIGHT : DT_LEFT;
    const UINT format = align | DT_WORDBREAK | DT_EDITCONTROL | DT_END_ELLIPSIS;
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));

    CRect title;
    // With a 32 pixel icon the text starts at 15 + 15 + 32 = 62. The space is kept even without an
    // icon while m_bReserveIconSpace is set, so titles line up across dialogs.
    title.left = m_nTextIndent + ((m_hIcon || m_bReserveIconSpace) ? m_nMargin + m_nIconWidth : 0);
    title.top = m_nMargin;
    title.right = client.right - m_nRightMargin - m_nMargin;
    // Takes the icon's share off the right side too, 62 - 15 = 47 in that example, so the text is
    // centred on the strip and not on the space beside the icon.
    if (m_nAlignment == kCentred) title.right -= title.left - m_nTextIndent;
    // The font has to be selected before the line height is asked for, since the height is that of
    // the current font. The title gets exactly one line.
    dc.SelectFont({"Tahoma", m_nTitleFontHeight, 700});
    title.bottom = title.top + dc.GetLineHeight();
    dc.DrawText(m_strTitle, title, format);

    CRect desc{title.left, title.bottom, title.right, client.bottom};
    // The indent goes on the side the text is aligned to; centred text is treated like
    // left-aligned text.
    if (m_nAlignment == kRight)
        desc.right -= m_nDescIndent;
    else
        desc.left += m_nDescIndent;
    dc.SelectFont({"Tahoma", m_nDescFontHeight, 400});
    dc.DrawText(m_strDesc, desc, format);

    // Drawn last and from the corner, so a logo lies over the icon's place.
    if (!m_logo.IsEmpty()) m_logo.DrawTransparent(dc, {0, 0, 50, 50}, m_crLogoTransparent);
}
