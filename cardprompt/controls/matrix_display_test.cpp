// The reader display of the PIN prompt: the dot-matrix kit with the program's font lights exactly
// the font's dots of each character.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <string>

#include "cardprompt/pictures/prompt_pictures.h"
#include "platform/ui/dialog.h"
#include "platform/ui/matrix_static.h"
#include "platform/ui/messages.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::GrabShownWindow;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::UiTestDriver;

// Used in the dialog template and in SubclassDlgItem, which must name the same control.
constexpr int kDisplay = 1000;

// A dialog whose one painted control is taken over by the dot-matrix display.
class DisplayDialog : public CDialog {
public:
    DisplayDialog() : CDialog({129, "Display", 300, 70, {{ControlKind::Painted, kDisplay, "", 5, 5, 268, 50}}, kDlgVisible}) {}
    CMatrixStatic display;

protected:
    void DoDataExchange() override { display.SubclassDlgItem(kDisplay, this); }
};

// Turns a COLORREF, red in the low byte, into the order of QImage pixels without alpha: 0x0218E0
// is red 224, green 24, blue 2 and becomes 0xE01802.
QRgb Rgb(COLORREF c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)) & 0xFFFFFF; }

// Works out each expected dot straight from the font bitmap and compares it with the grabbed
// display, pixel by pixel within the character cells.
TEST(MatrixDisplayTest, LightsExactlyTheFontsDotsOfEachCharacter) {
    UiTestDriver ui;
    const QImage* font = platform::ui::ImageOfBitmap(LoadPromptBitmap(IDB_MATRIX_FONT));
    ASSERT_NE(font, nullptr);
    // 32 glyphs of 10 pixels and a gap of 1 make 352 across; three rows of 14 and a gap of 1 make
    // 45 down. That gives 96 glyphs, for the codes 32 to 127.
    ASSERT_EQ(font->size(), QSize(352, 45));
    struct Colours {
        const char* what;
        COLORREF background, on, off;
    };
    // In the first set the background and the unlit dots are both black; the second set uses three
    // different colours, so a gap can be told from an unlit dot.
    for (const Colours c : {Colours{"the defaults", 0, 0x0218E0, 0}, Colours{"three colours", RGB(0, 0, 90), RGB(224, 24, 2), RGB(40, 40, 40)}}) {
        SCOPED_TRACE(c.what);
        DisplayDialog dialog;
        ASSERT_TRUE(dialog.Create());
        CMatrixStatic& display = dialog.display;
        display.SetNumberOfLines(5);
        display.SetXCharsPerLine(32);
        display.SetCharSize(10, 14);
        display.SetGaps(1, 1);
        display.SetFontBitmap(LoadPromptBitmap(IDB_MATRIX_FONT));
        display.SetColours(c.background, c.on, c.off);
        const CSize size = display.SizeFor(36);
        // 36 cells of 11 pixels plus 4 make 400, and 5 lines of 15 plus 4 make 79; the first cell
        // starts 2 pixels in from the left and the top.
        EXPECT_EQ(size.cx, 400);
        EXPECT_EQ(size.cy, 79);
        display.MoveWindow(10, 10, size.cx, size.cy);
        const std::string line = " PIN $$$_";
        display.SetText(line + "\n\r \n\r");
        const QImage shown = GrabWindow(display);
        ASSERT_EQ(shown.size(), QSize(400, 79));

        int lit = 0;
        for (int col = 0; col < static_cast<int>(line.size()); ++col) {
            // The font starts at the space, code 32. The cast keeps codes above 127 from turning
            // negative where char is signed.
            const int glyph = static_cast<unsigned char>(line[col]) - 32;
            // "$" is code 36, glyph 4, at (44, 0) in the font; "P" is code 80, glyph 48, at (176,
            // 15), in the second row.
            const int fx = glyph % 32 * 11, fy = glyph / 32 * 15;
            for (int v = 0; v < 14; ++v)
                for (int u = 0; u < 10; ++u) {
                    const bool dot = (font->pixel(fx + u, fy + v) & 0xFFFFFF) != 0;
                    lit += dot;
                    // Column 1, the "P", starts at x = 2 + 11 = 13 on the display.
                    ASSERT_EQ(shown.pixel(2 + col * 11 + u, 2 + v) & 0xFFFFFF, Rgb(dot ? c.on : c.off))
                        << "'" << line[col] << "' at " << u << "," << v;
                }
            // The gap right of the cell shows the background.
            EXPECT_EQ(shown.pixel(2 + col * 11 + 10, 2) & 0xFFFFFF, Rgb(c.background));
        }
        // Guards against a blank font bitmap, with which the comparisons above would all pass on
        // unlit dots.
        EXPECT_GT(lit, 100);
        // The filled circle of "$" lights its middle; an empty line lights nothing.
        EXPECT_EQ(shown.pixel(2 + 5 * 11 + 4, 2 + 6) & 0xFFFFFF, Rgb(c.on));
        // The same kind of point in the second text line, 15 pixels lower, where the text holds
        // only a space.
        EXPECT_EQ(shown.pixel(2 + 11 + 4, 2 + 15 + 6) & 0xFFFFFF, Rgb(c.off));
        // Only the first colour set has a background of 0, so the second does not overwrite the
        // saved picture.
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"); folder && c.background == 0)
            shown.save(QString::fromLocal8Bit(folder) + "/cardprompt_matrix_display.png");
        dialog.DestroyWindow();
    }
}

// A new text repaints only the cells that changed: what the screen shows afterwards must equal a
// display that showed the new text from the start.
TEST(MatrixDisplayTest, ANewTextShowsAsIfDrawnAfresh) {
    UiTestDriver ui;
    // Both displays get the same settings, so that a difference in the picture can come only from
    // the texts they showed before.
    auto setUp = [](CMatrixStatic& display) {
        display.SetNumberOfLines(3);
        display.SetXCharsPerLine(12);
        display.SetCharSize(10, 14);
        display.SetGaps(1, 1);
        display.SetFontBitmap(LoadPromptBitmap(IDB_MATRIX_FONT));
        display.SetColours(RGB(0, 0, 90), RGB(224, 24, 2), RGB(40, 40, 40));
        const CSize size = display.SizeFor(12);
        display.MoveWindow(10, 10, size.cx, size.cy);
    };
    struct Change {
        const char* what;
        std::string before, after;
    };
    // The first case changes two cells: the underscore becomes a mask sign and a new underscore
    // follows. The fourth has a line of 17 characters on a display set to 12, a tab below the
    // font's first code and a byte above its last.
    const Change changes[] = {
        {"a mask more", " PIN $$_\n\r Time 9 s", " PIN $$$_\n\r Time 9 s"},
        {"cleared line, other line changed", " PIN $$$$$_\n\r Time 10 s", " PIN _\n\r Time 8 s"},
        {"lines below the text go blank", " A\n\r B\n\r C", " A"},
        {"lines come back, over-long and odd bytes", " A", "\tx\n\r 0123456789abcdef\n\r \x80"},
        {"same text", " PIN $_", " PIN $_"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        DisplayDialog changed, fresh;
        ASSERT_TRUE(changed.Create());
        ASSERT_TRUE(fresh.Create());
        setUp(changed.display);
        setUp(fresh.display);
        changed.display.SetText(change.before);
        fresh.display.SetText(change.after);
        // Has the old text painted before the new one is set; otherwise a single paint could show
        // the new text whole and hide a cell that was not repainted.
        platform::ui::PumpWaitingMessages();
        const QImage before = GrabShownWindow(changed.display);
        ASSERT_FALSE(before.isNull());
        changed.display.SetText(change.after);
        platform::ui::PumpWaitingMessages();
        const QImage expected = GrabShownWindow(fresh.display);
        EXPECT_EQ(GrabShownWindow(changed.display), expected);
        EXPECT_EQ(GrabWindow(changed.display), expected);
        // The pictures may be equal only when the texts are, so a case whose change could not be
        // seen at all fails here.
        EXPECT_EQ(before == expected, change.before == change.after);
        changed.DestroyWindow();
        fresh.DestroyWindow();
    }
}

TEST(MatrixDisplayTest, WithoutAFontOnlyTheBackgroundShows) {
    UiTestDriver ui;
    DisplayDialog dialog;
    ASSERT_TRUE(dialog.Create());
    // The background differs from both dot colours, so a cell drawn without a font would stand
    // out.
    dialog.display.SetColours(RGB(0, 0, 90), RGB(255, 0, 0), RGB(40, 40, 40));
    dialog.display.SetText("PIN");
    const QImage shown = GrabWindow(dialog.display);
    // Samples every seventh pixel in both directions, which looks for drawn cells without checking
    // each pixel.
    for (int y = 0; y < shown.height(); y += 7)
        for (int x = 0; x < shown.width(); x += 7) ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, Rgb(RGB(0, 0, 90)));
    dialog.DestroyWindow();
}

}  // namespace
