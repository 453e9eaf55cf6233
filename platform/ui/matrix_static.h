// CMatrixStatic: a dot-matrix display (the kind a reader has) drawn from a glyph bitmap: lines of
// fixed-width character cells; each pixel of a glyph that is not black lights its dot in the lit
// colour, the others show the unlit colour, and gaps and margins the background. Text beyond a line
// or below the last line is not shown; no scrolling. Without a font bitmap it shows only its background.
// A new text repaints only the cells whose character changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/wnd.h"

class CMatrixStatic : public CWnd {
public:
    static constexpr int kMargin = 2;

    void SetNumberOfLines(int lines);
    void SetXCharsPerLine(int chars);
    // The size of one glyph in pixels and the gaps between neighbouring cells.
    void SetCharSize(int cx, int cy);
    void SetGaps(int x, int y);
    // The glyphs of the codes 32..127, `perRow` cells to a row; each cell is a glyph and its gaps.
    void SetFontBitmap(HBITMAP font, int perRow = 32);
    void SetColours(COLORREF background, COLORREF on, COLORREF off);
    // Lines are separated by "\n"; "\r" is ignored.
    void SetText(const std::string& text);
    const std::string& GetText() const { return m_text; }
    // The control's size for its lines and `cells` character cells across.
    CSize SizeFor(int cells) const;

    void OnPaint(CDC& dc) override;
    bool PaintsWholeClientArea() const override { return true; }

private:
    // The code of each cell, line by line: 32..127 (others show '?'), 0 below the text's last line.
    std::vector<unsigned char> CellsOf(const std::string& text) const;
    CRect CellRect(std::size_t cell) const;
    void MakeGlyphs(const QImage& font);
    // Drawn again from scratch at the next paint.
    void Reset();

    int m_lines = 1;
    int m_chars = 16;
    int m_cx = 10, m_cy = 14;
    int m_gapX = 1, m_gapY = 1;
    HBITMAP m_font = nullptr;
    int m_perRow = 32;
    COLORREF m_background = 0, m_on = RGB(0, 255, 0), m_off = 0;
    std::string m_text;
    // The 96 glyphs in the lit and unlit colours, made at the first paint after the font, the cell
    // or the colours changed: a repaint then only copies cells.
    std::shared_ptr<std::vector<QImage>> m_glyphs;
    // The control as last painted and the cells it shows (empty: nothing drawn yet).
    std::shared_ptr<QImage> m_frame;
    std::vector<unsigned char> m_frameCells;
};
