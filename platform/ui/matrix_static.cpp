/*
 * Keeps a picture of the display in m_frame together with the code each cell shows in
 * m_frameCells, and redraws only where the current text differs from them. SetText makes that
 * comparison to choose the areas to invalidate; OnPaint makes it again to choose the cells to
 * draw, then hands the frame to the device context. Setters that change the layout, font or
 * colours drop the frame, and those that affect glyph pixels drop the glyph cache too, so the next
 * paint rebuilds them.
 */
#include "platform/ui/matrix_static.h"

#include <QImage>
#include <QPainter>
#include <algorithm>

void CMatrixStatic::Reset() {
    m_frame.reset();
    // SetText takes an empty vector as "nothing painted yet" and invalidates the whole control, so
    // the cells must be cleared together with the frame.
    m_frameCells.clear();
    Invalidate();
}

void CMatrixStatic::SetNumberOfLines(int lines) {
    m_lines = std::max(lines, 1);
    Reset();
}

void CMatrixStatic::SetXCharsPerLine(int chars) {
    m_chars = std::max(chars, 1);
    Reset();
}

void CMatrixStatic::SetCharSize(int cx, int cy) {
    m_glyphs.reset();
    m_cx = std::max(cx, 1);
    m_cy = std::max(cy, 1);
    Reset();
}

void CMatrixStatic::SetGaps(int x, int y) {
    // The gaps are also part of the step between glyphs in the font bitmap, so glyphs cut with the
    // old gaps are stale.
    m_glyphs.reset();
    m_gapX = std::max(x, 0);
    m_gapY = std::max(y, 0);
    Reset();
}

void CMatrixStatic::SetFontBitmap(HBITMAP font, int perRow) {
    m_glyphs.reset();
    m_font = font;
    m_perRow = std::max(perRow, 1);
    Reset();
}

void CMatrixStatic::SetColours(COLORREF background, COLORREF on, COLORREF off) {
    m_glyphs.reset();
    m_background = background;
    m_on = on;
    m_off = off;
    Reset();
}

void CMatrixStatic::SetText(const std::string& text) {
    if (text == m_text) return;
    m_text = text;
    if (m_frameCells.empty()) {
        Invalidate();
        return;
    }
    // One repaint per line, from its first to its last changed cell.
    const std::vector<unsigned char> cells = CellsOf(m_text);
    for (std::size_t line = 0; line < cells.size(); line += static_cast<std::size_t>(m_chars)) {
        // These start values make an unchanged line fail the test after the loop. With 16
        // characters to a line, changes in cells 3 and 7 give one rectangle covering cells 3 to 7.
        std::size_t first = line + static_cast<std::size_t>(m_chars), last = 0;
        for (std::size_t cell = line; cell < line + static_cast<std::size_t>(m_chars); ++cell) {
            if (cells[cell] == m_frameCells[cell]) continue;
            first = std::min(first, cell);
            last = cell;
        }
        if (last >= first) {
            const CRect a = CellRect(first), b = CellRect(last);
            InvalidateRect({a.left, a.top, b.right, b.bottom});
        }
    }
}

CSize CMatrixStatic::SizeFor(int cells) const {
    // Each cell counts one gap, the last one included: by default 16 cells on one line need 11 *
    // 16 + 4 = 180 by 15 + 4 = 19 pixels.
    return {(m_gapX + m_cx) * cells + 2 * kMargin, (m_gapY + m_cy) * m_lines + 2 * kMargin};
}

std::vector<unsigned char> CMatrixStatic::CellsOf(const std::string& text) const {
    std::vector<unsigned char> cells(static_cast<std::size_t>(m_lines) * static_cast<std::size_t>(m_chars), 0);
    int row = 0, col = 0;
    // Pads the rest of the current line with spaces, which are drawn as a glyph; rows the text
    // does not reach keep 0 and show the plain background.
    auto fillLine = [&] {
        for (; col < m_chars; ++col) cells[static_cast<std::size_t>(row * m_chars + col)] = ' ';
    };
    for (char c : text) {
        if (row >= m_lines) break;
        if (c == '\r') continue;
        if (c == '\n') {
            fillLine();
            ++row;
            col = 0;
            continue;
        }
        if (col < m_chars) {
            unsigned code = static_cast<unsigned char>(c);
            if (code < 32 || code > 127) code = '?';
            cells[static_cast<std::size_t>(row * m_chars + col++)] = static_cast<unsigned char>(code);
        }
    }
    // The last line has no "\n" to pad it. An empty text therefore still gives a first row of
    // spaces, not of zeros.
    if (row < m_lines) fillLine();
    return cells;
}

CRect CMatrixStatic::CellRect(std::size_t cell) const {
    const int row = static_cast<int>(cell) / m_chars, col = static_cast<int>(cell) % m_chars;
    const int x = kMargin + col * (m_cx + m_gapX), y = kMargin + row * (m_cy + m_gapY);
    return {x, y, x + m_cx, y + m_cy};
}

void CMatrixStatic::MakeGlyphs(const QImage& font) {
    const QImage source = font.convertToFormat(QImage::Format_RGB32);
    auto glyphs = std::make_shared<std::vector<QImage>>();
    const QRgb on = qRgb(GetRValue(m_on), GetGValue(m_on), GetBValue(m_on));
    const QRgb off = qRgb(GetRValue(m_off), GetGValue(m_off), GetBValue(m_off));
    // Glyph 0 is code 32. With the default sizes and 32 glyphs to a row, 'A' (65) is glyph 33, in
    // row 1 and column 1, so it is cut at x 11, y 15.
    for (int glyph = 0; glyph < 96; ++glyph) {
        QImage cell(m_cx, m_cy, QImage::Format_RGB32);
        const int gx = glyph % m_perRow * (m_cx + m_gapX);
        const int gy = glyph / m_perRow * (m_cy + m_gapY);
        for (int v = 0; v < m_cy; ++v) {
            auto* out = reinterpret_cast<QRgb*>(cell.scanLine(v));
            // Pixels beyond the bitmap's edges count as unlit, so a font bitmap that is too small
            // gives dark dots instead of a read outside the image.
            const bool rowInside = gy + v < source.height();
            const auto* in = rowInside ? reinterpret_cast<const QRgb*>(source.constScanLine(gy + v)) : nullptr;
            for (int u = 0; u < m_cx; ++u) {
                const bool lit = in != nullptr && gx + u < source.width() && (in[gx + u] & 0xFFFFFF) != 0;
                out[u] = lit ? on : off;
            }
        }
        glyphs->push_back(std::move(cell));
    }
    m_glyphs = std::move(glyphs);
}

void CMatrixStatic::OnPaint(CDC& dc) {
    const CSize size = dc.GetSize();
    const QRgb background = qRgb(GetRValue(m_background), GetGValue(m_background), GetBValue(m_background));
    if (!m_frame || m_frame->width() != size.cx || m_frame->height() != size.cy) {
        m_frame = std::make_shared<QImage>(std::max(size.cx, 1), std::max(size.cy, 1), QImage::Format_RGB32);
        m_frame->fill(background);
        // Code 0 matches the background just filled in, so each cell that has a character now
        // differs and is drawn.
        m_frameCells.assign(static_cast<std::size_t>(m_lines) * static_cast<std::size_t>(m_chars), 0);
    }
    const QImage* font = platform::ui::ImageOfBitmap(m_font);
    if (font != nullptr && !font->isNull()) {
        if (!m_glyphs) MakeGlyphs(*font);
        // Only the cells that changed since the last paint are drawn into the frame.
        const std::vector<unsigned char> cells = CellsOf(m_text);
        QPainter painter(m_frame.get());
        for (std::size_t cell = 0; cell < cells.size(); ++cell) {
            if (cells[cell] == m_frameCells[cell]) continue;
            const CRect rect = CellRect(cell);
            if (cells[cell] == 0)
                painter.fillRect(rect.left, rect.top, rect.Width(), rect.Height(), background);
            else
                painter.drawImage(rect.left, rect.top, (*m_glyphs)[cells[cell] - 32u]);
        }
        m_frameCells = cells;
    }
    dc.DrawImage(*m_frame, 0, 0);
}
