// CDib and CDIBStatic: the logo that every page shows ("dm_logo.bmp" of the installation folder).
// Pure red in the logo's pixels takes the colour of button faces, so its red parts look like the
// dialog's background. The picture is drawn centred at its own size when it fits, else scaled down
// with its proportions kept; with the natural-size flag at the top-left at its own size.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/wnd.h"

class CDib {
public:
    // FALSE (and empty) when the file cannot be read or is no bitmap ("BM").
    BOOL Load(const std::string& path);
    BOOL IsEmpty() const { return m_bitmap == nullptr; }
    HBITMAP GetBitmap() const { return m_bitmap ? m_bitmap->Get() : nullptr; }
    CSize GetSize() const { return m_size; }
    // Entries of the colour table: 2, 16 and 256 for 1, 4 and 8 bits per pixel unless the header
    // names a count; 0 for more bits.
    int GetPaletteSize() const { return m_paletteSize; }

private:
    std::unique_ptr<platform::ui::OwnedBitmap> m_bitmap;
    int m_paletteSize = 0;
    CSize m_size;
};

class CDIBStatic : public CWnd {
public:
    BOOL LoadDib(const std::string& path);
    void SetNaturalSize(BOOL natural) { m_natural = natural; }
    const CDib& GetDib() const { return m_dib; }
    void OnPaint(CDC& dc) override;

private:
    CDib m_dib;
    BOOL m_natural = FALSE;
};
