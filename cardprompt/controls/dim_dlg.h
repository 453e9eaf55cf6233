// CDimDlg: the window behind a PIN prompt that covers the primary screen with a grey, slightly
// darkened snapshot of the desktop. The snapshot is made grey once, when it is taken; a desktop
// that refuses a snapshot gets a plain dark cover. Dimming switched off (DimDesktop = 0) shows nothing.
#pragma once

#include "platform/ui/bitmap_image.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_DIM_DLG = 145;

class CDimDlg : public CDialog {
public:
    // The cover where there is no snapshot.
    static constexpr COLORREF kPlainCover = RGB(40, 40, 40);

    CDimDlg();

    // Creates the window (without parent), takes the snapshot and shows it maximised, unless
    // DimDesktop is 0. FALSE when nothing is shown.
    BOOL Show();
    // Takes the primary screen's picture as the grey image, darkened by 100 + DimDesktop.
    void CaptureDesktop();

    const CBitmapImage& GetImage() const { return m_image; }

    BOOL OnEraseBkgnd(CDC& dc) override;
    void OnPaint(CDC& dc) override;

protected:
    BOOL OnInitDialog() override;

private:
    CBitmapImage m_image;
};
