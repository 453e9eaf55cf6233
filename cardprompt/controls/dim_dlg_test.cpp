/*
 * Checks the dimming cover and the dialog header by the pixels they put on the screen. For the
 * cover, a backdrop of known colours is shown first, so the grey of each pixel in the snapshot can
 * be worked out by hand. For the header, a small dialog notes its size and a control's position
 * before the strip goes in, and the test compares them afterwards.
 */
#include "cardprompt/controls/dim_dlg.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <cstdlib>

#include "cardprompt/controls/dialog_ms.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry.h"
#include "platform/ui/messages.h"
#include "platform/ui/screen.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::PumpWaitingMessages;
using platform::ui::testing::GrabScreen;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::UiTestDriver;

// Writes nothing unless the variable names a folder, so a normal run leaves no pictures behind.
void Keep(const QImage& image, const char* name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        image.save(QString::fromLocal8Bit(folder) + "/" + name);
}

// A plain window over the whole primary screen, filled with one colour: the desktop behind the prompt.
class Backdrop : public CDialog {
public:
    // The template's size does not matter, because the test shows the window maximised.
    explicit Backdrop(COLORREF colour) : CDialog({1, "", 10, 10, {}, kDlgNoCaption}), colour_(colour) {}
    BOOL OnEraseBkgnd(CDC& dc) override {
        dc.FillSolidRect({0, 0, dc.GetSize().cx, dc.GetSize().cy}, colour_);
        // Something to see in the screenshot: a band of other colours along the top.
        dc.FillSolidRect({0, 0, dc.GetSize().cx / 2, 100}, RGB(20, 90, 200));
        // The right half of the band; with the left half it gives the top 100 pixels two colours
        // that differ from the rest.
        dc.FillSolidRect({dc.GetSize().cx / 2, 0, dc.GetSize().cx, 100}, RGB(250, 250, 250));
        return TRUE;
    }

private:
    COLORREF colour_;
};

class DimDlgTest : public testing_support::TempRootTest {
protected:
    void SetDimDesktop(DWORD value) {
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword(CReaderPortMgr::kProductKey, "DimDesktop", &value);
    }
    UiTestDriver ui_;
};

// Expected greys are computed as whole numbers with the weights 30, 59 and 11. These add up to
// 100, so a divisor of 100 would give plain grey and anything above it darkens.
TEST_F(DimDlgTest, TheCoverIsTheGreySnapshotDarkenedByTheLevel) {
    Backdrop backdrop(RGB(200, 100, 50));
    ASSERT_TRUE(backdrop.Create());
    // The backdrop must be up and painted before the cover is created, because the cover takes its
    // snapshot while it is being initialised.
    backdrop.ShowWindow(SW_SHOWMAXIMIZED);
    PumpWaitingMessages();
    struct Case {
        const char* what;
        bool set;
        DWORD level;
        int divisor;
    };
    // The default case has to come first: it relies on DimDesktop not being written yet, which
    // reads as 1 and gives 101. Level 9 gives 109. The level 0 in the default entry is never
    // written.
    for (const Case c : {Case{"default", false, 0, 101}, Case{"level 9", true, 9, 109}}) {
        SCOPED_TRACE(c.what);
        if (c.set) SetDimDesktop(c.level);
        CDimDlg dim;
        ASSERT_TRUE(dim.Show());
        PumpWaitingMessages();
        EXPECT_EQ(dim.GetImage().GetDivisor(), c.divisor);
        CRect window;
        dim.GetWindowRect(&window);
        EXPECT_EQ(window, (CRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
        // The weighted sum is 6000 + 5900 + 550 = 12450, so the grey is 123 with divisor 101 and
        // 114 with 109.
        const int grey = (30 * 200 + 59 * 100 + 11 * 50) / c.divisor;
        const QImage shown = GrabWindow(dim);
        // One point below the band and the very last pixel, which shows that the picture reaches
        // the far corner.
        for (QPoint at : {QPoint(300, 300), QPoint(shown.width() - 1, shown.height() - 1)})
            EXPECT_EQ(shown.pixel(at) & 0xFFFFFF, QColor(grey, grey, grey).rgb() & 0xFFFFFF);
        if (!c.set) Keep(GrabScreen(), "cardprompt_dim_window.png");
        // The band is grey too, in its own shade.
        const int bandGrey = (30 * 20 + 59 * 90 + 11 * 200) / c.divisor;
        // The point lies in the left, blue half of the band: 600 + 5310 + 2200 = 8110, which gives
        // 80 and then 74. The mask drops the alpha byte from the comparison.
        EXPECT_EQ(shown.pixel(10, 50) & 0xFFFFFF, QColor(bandGrey, bandGrey, bandGrey).rgb() & 0xFFFFFF);
        // The cover has to go before the next pass, or the next snapshot would hold it instead of
        // the backdrop.
        dim.DestroyWindow();
    }
    backdrop.DestroyWindow();
}

TEST_F(DimDlgTest, ARefusedSnapshotGivesAPlainDarkCoverAndNoDimmingShowsNothing) {
    // No window covers the screen: the offscreen desktop has nothing to give.
    CDimDlg dim;
    // A refused snapshot is no failure: the window is still created and shown, just without a
    // picture.
    ASSERT_TRUE(dim.Show());
    EXPECT_TRUE(dim.GetImage().IsEmpty());
    const QImage shown = GrabWindow(dim);
    EXPECT_EQ(shown.pixel(400, 300) & 0xFFFFFF, QColor(40, 40, 40).rgb() & 0xFFFFFF);
    dim.DestroyWindow();

    // Level 0 is checked before the window is created, so Show() returns FALSE and there is no
    // widget at all.
    SetDimDesktop(0);
    CDimDlg off;
    EXPECT_FALSE(off.Show());
    EXPECT_EQ(off.GetWidget(), nullptr);
}

// A prompt-like dialog: header inserted over two controls.
class HeaderDialog : public CDialogMs {
public:
    HeaderDialog()
        : CDialogMs({129,
                     "Prompt",
                     200,
                     60,
                     {{ControlKind::Static, 1000, "Display", 10, 7, 100, 20},
                      {ControlKind::Static, 1006, "Picture", 5, 30, 50, 20}},
                     kDlgVisible | kDlgTopMost | kDlgToolWindow | kDlgNoSystemMenu}) {}
    // The state before the header goes in, public so that the test can compare it with the
    // finished dialog.
    int widthBefore = 0, heightBefore = 0;
    QPoint controlBefore;

protected:
    // Measures first and calls the base class last, because the base inserts the header; measured
    // afterwards, the values would already include the growth.
    void PreInitDialog() override {
        CRect rect;
        GetClientRect(&rect);
        widthBefore = rect.Width(), heightBefore = rect.Height();
        controlBefore = GetDlgItem(1000)->GetWidget()->pos();
        CDialogMs::PreInitDialog();
    }
    BOOL OnInitDialog() override {
        CDialogMs::OnInitDialog();
        SetHeaderIcon(LoadPromptIcon(IDI_PROMPT_HEADER));
        SetHeaderTitle("PIN-Eingabe am Leser");
        SetHeaderDescription("Bitte geben Sie Ihre PIN am Leser ein.");
        SetBackgroundBitmap(IDB_DIALOG_BACKGROUND);
        return TRUE;
    }
};

TEST_F(DimDlgTest, TheHeaderGrowsFor32PixelIconsAndMovesTheControlsDown) {
    HeaderDialog dialog;
    ASSERT_TRUE(dialog.Create());
    PumpWaitingMessages();
    // The heights below hold for 32 pixel icons, so another icon size stops the test here: 1 + 2 *
    // 15 + 32 = 63, more than the 61 the texts need.
    ASSERT_EQ(GetSystemMetrics(SM_CYICON), 32);
    EXPECT_EQ(dialog.GetHeader().GetHeaderHeight(), 63);
    CRect rect;
    dialog.GetClientRect(&rect);
    EXPECT_EQ(rect.Width(), dialog.widthBefore);
    EXPECT_EQ(rect.Height(), dialog.heightBefore + 63);
    EXPECT_EQ(dialog.GetDlgItem(1000)->GetWidget()->pos(), dialog.controlBefore + QPoint(0, 63));
    // The strip hangs over the client area by one pixel at the left and top and by 21 at the
    // right.
    EXPECT_EQ(dialog.GetHeader().GetWidget()->geometry(), QRect(-1, -1, rect.Width() + 22, 63));
    // The title is drawn: dark pixels right of the icon in the title's line.
    const QImage strip = GrabWindow(dialog.GetHeader());
    // Counts dark pixels from x = 62, where the text starts after margin and icon, and over the 15
    // rows of the title's font height. Requiring more than 30 means that a few stray pixels do not
    // pass for letters.
    int dark = 0;
    for (int x = 62; x < 200; ++x)
        for (int y = 15; y < 30; ++y) dark += qGray(strip.pixel(x, y)) < 80;
    EXPECT_GT(dark, 30);
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/cardprompt_dialog_header.png");
    dialog.DestroyWindow();
}

}  // namespace
