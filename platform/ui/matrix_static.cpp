#include "platform/ui/matrix_static.h"

#include <QImage>
#include <algorithm>

void CMatrixStatic::SetNumberOfLines(int lines) { m_lines = std::max(lines, 1); Invalidate(); }
void CMatrixStatic::SetXCharsPerLine(int chars) { m_chars = std::max(chars, 1); Invalidate(); }

void CMatrixStatic::SetCharSize(int cx, int cy) {
    m_glyphs.reset();
    m_cx = std::max(cx, 1);
    m_cy = std::max(cy, 1);
    Invalidate();
}

void CMatrixStatic::SetGaps(int x, int y) {
    m_glyphs.reset();
    m_gapX = std::max(x, 0);
    m_gapY = std::max(y, 0);
    Invalidate();
}

void CMatrixStatic::SetFontBitmap(HBITMAP font, int perRow) {
    m_glyphs.reset();
    m_font = font;
    m_perRow = std::max(perRow, 1);
    Invalidate();
}

void CMatrixStatic::SetColours(COLORREF background, COLORREF on, COLORREF off) {
    m_glyphs.reset();
    m_background = background;
    m_on = on;
    m_off = off;
    Invalidate();
}

void CMatrixStatic::SetText(const std::string& text) {
    m_text = text;
    Invalidate();
}

CSize CMatrixStatic::SizeFor(int cells) const {
    return {(m_gapX + m_cx) * cells + 2 * kMargin, (m_gapY + m_cy) * m_lines + 2 * kMargin};
}

void CMatrixStatic::OnPaint(CDC& dc) {
    const CSize size = dc.GetSize();
    dc.FillSolidRect({0, 0, size.cx, size.cy}, m_background);
    const QImage* font = platform::ui::ImageOfBitmap(m_font);
    if (font == nullptr || font->isNull()) return;

    if (!m_glyphs) {
        const QImage source = font->convertToFormat(QImage::Format_RGB32);
        auto glyphs = std::make_shared<std::vector<QImage>>();
        const QRgb on = qRgb(GetRValue(m_on), GetGValue(m_on), GetBValue(m_on));
        const QRgb off = qRgb(GetRValue(m_off), GetGValue(m_off), GetBValue(m_off));
        for (int glyph = 0; glyph < 96; ++glyph) {
            QImage cell(m_cx, m_cy, QImage::Format_RGB32);
            const int gx = glyph % m_perRow * (m_cx + m_gapX);
            const int gy = glyph / m_perRow * (m_cy + m_gapY);
            for (int v = 0; v < m_cy; ++v) {
                auto* out = reinterpret_cast<QRgb*>(cell.scanLine(v));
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
    std::vector<std::string> lines(1);
    for (char c : m_text) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r')
            lines.back() += c;
    }
    for (int row = 0; row < m_lines && row < static_cast<int>(lines.size()); ++row) {
        const std::string& line = lines[static_cast<std::size_t>(row)];
        for (int col = 0; col < m_chars; ++col) {
            unsigned code = col < static_cast<int>(line.size()) ? static_cast<unsigned char>(line[static_cast<std::size_t>(col)]) : ' ';
            if (code < 32 || code > 127) code = '?';
            const QImage& cell = (*m_glyphs)[code - 32];
            dc.DrawImage(cell, kMargin + col * (m_cx + m_gapX), kMargin + row * (m_cy + m_gapY));
        }
    }
}
