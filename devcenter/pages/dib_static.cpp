/*
 * Loads a BMP file into a bitmap and paints it in a static control. Load checks the file,
 * recolours its pure red to the button face, and records palette and picture size. LoadDib then
 * requests a repaint, and OnPaint picks natural size, centred or scaled down.
 */
#include "devcenter/pages/dib_static.h"

#include <algorithm>
#include <cstdint>

#include "common/data/file_access.h"

namespace {

// Little-endian: bytes 36 00 00 00 give 54. There is no range check, so the caller must make sure
// that four bytes exist at the position.
std::uint32_t Word32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::uint16_t Word16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

BOOL CDib::Load(const std::string& path) {
    // The old picture goes first, so a failed load leaves no bitmap behind.
    m_bitmap.reset();
    m_paletteSize = 0;
    m_size = {};
    std::string file;
    DWORD error = 0;
    if (!data_files::Read(path, 0, data_files::kRest, file, error) || file.size() < 14 + 40 || Word16(file, 0) != 0x4D42)
        return FALSE;
    const std::uint32_t offset = Word32(file, 10);
    // At least 54 bytes before the bits means a header of at least 40, which keeps the header
    // reads below in range.
    if (offset < 14 + 40 || offset > file.size()) return FALSE;
    const std::string header = file.substr(14, offset - 14);
    std::string bits = file.substr(offset);
    // Pure red (blue, green, red: 00 00 FF) in 3-byte groups from the start of the bits, whatever the
    // rows' padding, becomes the face colour of buttons.
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    for (std::size_t i = 0; i + 3 <= bits.size(); i += 3) {
        if (bits[i] == '\0' && bits[i + 1] == '\0' && static_cast<unsigned char>(bits[i + 2]) == 0xFF) {
            bits[i] = static_cast<char>(GetBValue(face));
            bits[i + 1] = static_cast<char>(GetGValue(face));
            bits[i + 2] = static_cast<char>(GetRValue(face));
        }
    }
    const std::uint16_t bitCount = Word16(header, 14);
    const std::uint32_t used = header.size() >= 36 ? Word32(header, 32) : 0;
    // A colour count of zero means the full palette for the depth: 8 bits give 256 entries, 24
    // bits none.
    m_paletteSize = used != 0 ? static_cast<int>(used) : bitCount <= 8 ? 1 << bitCount : 0;
    m_bitmap = platform::ui::CreateDibBitmap(header, bits);
    if (!m_bitmap) return FALSE;
    const auto height = static_cast<std::int32_t>(Word32(header, 8));
    // A negative height marks rows stored top-down; the size keeps the positive value.
    m_size = {static_cast<int>(Word32(header, 4)), height < 0 ? -height : height};
    return TRUE;
}


BOOL CDIBStatic::LoadDib(const std::string& path) {
    const BOOL loaded = m_dib.Load(path);
    // Repaints after a failure too, because the previous picture is already gone.
    Invalidate();
    return loaded;
}

void CDIBStatic::OnPaint(CDC& dc) {
    if (m_dib.IsEmpty()) return;
    CRect client;
    GetClientRect(&client);
    const CSize size = m_dib.GetSize();
    if (m_natural) {
        dc.DrawBitmap(m_dib.GetBitmap(), 0, 0);
        return;
    }
    if (size.cx <= client.Width() && size.cy <= client.Height()) {
        dc.DrawBitmap(m_dib.GetBitmap(), (client.Width() - size.cx) / 2, (client.Height() - size.cy) / 2);
        return;
    }
    // Scaled down to fit, proportions kept, centred.
    const double scale = std::min(double(client.Width()) / size.cx, double(client.Height()) / size.cy);
    // A 400 x 200 picture in a 200 x 150 client area has scale 0.5, the smaller of 0.5 and 0.75.
    // It becomes 200 x 100 and is drawn at (0, 25).
    const int cx = static_cast<int>(size.cx * scale), cy = static_cast<int>(size.cy * scale);
    const int x = (client.Width() - cx) / 2, y = (client.Height() - cy) / 2;
    dc.StretchBitmap(m_dib.GetBitmap(), CRect{x, y, x + cx, y + cy});
}
