/*
 * Checks the layered picture control through a real dialog: layers are built from small solid
 * bitmaps or the prompt's own pictures, and the pixels of the grabbed window are compared with
 * expected colours. The fixture creates the dialog before each test and closes it afterwards,
 * while the bitmaps that the layers refer to still exist. The last test uses no fixture; it
 * compares two dialogs, one refreshed in part and one drawn whole.
 */
#include "cardprompt/controls/layered_bitmap_ctrl.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "cardprompt/pictures/prompt_pictures.h"
#include "platform/ui/dialog.h"
#include "platform/ui/messages.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::OwnedBitmap;
using platform::ui::testing::GrabShownWindow;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::UiTestDriver;

// Names the control both in the dialog template and in SubclassDlgItem; the two must agree for the
// picture to take it over.
constexpr int kPicture = 1006;

// A dialog with one painted control that the layered picture takes over.
class PictureDialog : public CDialog {
public:
    PictureDialog()
        : CDialog({1, "Picture", 120, 80, {{ControlKind::Painted, kPicture, "", 5, 5, 60, 60}}, kDlgVisible}) {}
    CLayeredBitmapCtrl picture;

protected:
    void DoDataExchange() override { picture.SubclassDlgItem(kPicture, this); }
};

// RGB32 carries no alpha, so such a picture covers what lies below it unless the layer takes a
// colour out.
QImage Solid(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Returns a visible layer ready for hit-testing. It holds only the bitmap's handle, so whoever
// made the bitmap must keep it alive as long as the layer is drawn.
CLayerInfo Layer(int id, HBITMAP bitmap, int x, int y, bool transparent) {
    CLayerInfo layer(id, "layer");
    layer.m_hBitmap = bitmap;
    layer.m_nX = x;
    layer.m_nY = y;
    layer.m_bVisible = true;
    if (transparent) {
        layer.m_bTransparent = true;
        // The top left pixel gives the transparent colour. Without it the colour stays 0, which
        // leaves black pixels out of an opaque layer's region.
        layer.m_nSampleX = layer.m_nSampleY = 0;
    }
    CLayeredBitmapCtrl::BuildRegion(layer);
    // BuildRegion works in bitmap coordinates; shifted here, pixel (1, 0) of a layer at (10, 5) is
    // hit at (11, 5). Changing m_nX or m_nY later does not move the region.
    layer.m_rgn.Offset(x, y);
    return layer;
}

class LayeredBitmapCtrlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dialog_.Create()); }
    void TearDown() override {
        // The picture is saved before the window goes, and only when the folder is set and the
        // test has named a file in shot_.
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"); folder && !shot_.empty())
            GrabWindow(dialog_.picture).save(QString::fromLocal8Bit(folder) + "/" + shot_.c_str());
        dialog_.DestroyWindow();
    }
    QImage Shown() { return GrabWindow(dialog_.picture); }

    UiTestDriver ui_;
    PictureDialog dialog_;
    std::string shot_;
    // Owns the bitmaps whose handles the layers hold. Members are destroyed after TearDown, so the
    // window is closed first.
    std::vector<std::unique_ptr<OwnedBitmap>> bitmaps_;
};

TEST_F(LayeredBitmapCtrlTest, ATransparentLayerDrawsAndHitTestsOnlyItsOtherPixels) {
    // 4 x 4, pixel (0, 0) white and the rest black, over a grey opaque layer.
    QImage mark = Solid(4, 4, qRgb(0, 0, 0));
    // The one white pixel is the sample point, so white becomes the transparent colour and the 15
    // black pixels remain.
    mark.setPixel(0, 0, qRgb(255, 255, 255));
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(20, 20, qRgb(128, 128, 128))));
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(mark));
    auto& picture = dialog_.picture;
    ASSERT_TRUE(picture.AddLayer(Layer(0, bitmaps_[0]->Get(), 0, 0, false)));
    ASSERT_TRUE(picture.AddLayer(Layer(3, bitmaps_[1]->Get(), 10, 5, true)));
    EXPECT_FALSE(picture.AddLayer(Layer(3, bitmaps_[1]->Get(), 0, 0, true))) << "a second layer of one id";
    picture.Refresh();

    const QImage shown = Shown();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const bool transparent = x == 0 && y == 0;
            // The mark lies at (10, 5), so its transparent corner must show the grey layer, 128
            // being 0x80 in each channel, and its other pixels black.
            EXPECT_EQ(shown.pixel(10 + x, 5 + y) & 0xFFFFFF, transparent ? 0x808080u : 0u);
            EXPECT_EQ(picture.FindLayer(3)->m_rgn.PtInRegion({10 + x, 5 + y}), !transparent);
        }
    // BuildRegion wrote the sampled colour into the layer, and AddLayer copied it along.
    EXPECT_EQ(picture.FindLayer(3)->m_crTransparent, RGB(255, 255, 255));
    // The mark covers columns 10 to 13; column 14 is the first one beyond its exclusive right
    // edge.
    EXPECT_FALSE(picture.FindLayer(3)->m_rgn.PtInRegion({14, 5}));
}

// Where no layer covers the control it shows its background colour (black unless set), or with a
// transparent background what lies beneath it: the dialog's own background.
TEST_F(LayeredBitmapCtrlTest, WhereNoLayerCoversTheControlItsBackgroundShows) {
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(20, 20, qRgb(200, 30, 30))));
    auto& picture = dialog_.picture;
    picture.AddLayer(Layer(0, bitmaps_[0]->Get(), 0, 0, false));
    picture.Refresh();
    // The layer covers only 20 by 20, so (30, 30) lies outside it.
    EXPECT_EQ(Shown().pixel(30, 30) & 0xFFFFFF, 0u) << "the background colour, black";
    const QPoint inDialog = picture.GetWidget()->mapTo(dialog_.GetWidget(), QPoint(30, 30));
    // With the control hidden, the dialog's own background can be read at the very point that the
    // control covers.
    picture.ShowWindow(SW_HIDE);
    const QRgb dialogBackground = GrabWindow(dialog_).pixel(inDialog);
    picture.ShowWindow(SW_SHOW);
    // If the dialog were black here, the transparent background could not be told from the default
    // background colour.
    ASSERT_NE(dialogBackground & 0xFFFFFF, 0u);
    picture.SetTransparentBackground(true);
    picture.Refresh();
    // The whole dialog is grabbed, since the result depends on what is painted beneath the
    // control.
    const QImage shown = GrabWindow(dialog_);
    EXPECT_EQ(shown.pixel(inDialog), dialogBackground);
    // The layer's colour (200, 30, 30) is 0xC81E1E.
    EXPECT_EQ(shown.pixel(picture.GetWidget()->mapTo(dialog_.GetWidget(), QPoint(5, 5))) & 0xFFFFFF, 0xC81E1Eu)
        << "the layer over it";
}

TEST_F(LayeredBitmapCtrlTest, LayersAreDrawnInAscendingZOrderAndBringToTopRenumbers) {
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(10, 10, qRgb(255, 0, 0))));
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(10, 10, qRgb(0, 0, 255))));
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(10, 10, qRgb(0, 255, 0))));
    auto& picture = dialog_.picture;
    picture.AddLayer(Layer(1, bitmaps_[0]->Get(), 0, 0, false));
    picture.AddLayer(Layer(2, bitmaps_[1]->Get(), 0, 0, false));
    // Z-orders 2 and 1: after Refresh the second layer lies below the first.
    picture.FindLayer(1)->m_nZOrder = 2;
    picture.FindLayer(2)->m_nZOrder = 1;
    picture.Refresh();
    // Sorting reorders the list itself, so the lower layer now comes first.
    EXPECT_EQ(picture.GetLayers()[0].m_nId, 2);
    EXPECT_EQ(Shown().pixel(5, 5) & 0xFFFFFF, 0xFF0000u) << "red (z-order 2) over blue (z-order 1)";

    picture.AddLayer(Layer(3, bitmaps_[2]->Get(), 0, 0, false));
    // AddLayer gave the third layer z-order 2, which the first already had; distinct values make
    // the starting order 1, 2, 3.
    picture.FindLayer(1)->m_nZOrder = 0, picture.FindLayer(2)->m_nZOrder = 1, picture.FindLayer(3)->m_nZOrder = 2;
    picture.SortLayers();
    ASSERT_TRUE(picture.BringToTop(1));
    std::vector<std::pair<int, int>> order;
    for (const CLayerInfo& l : picture.GetLayers()) order.emplace_back(l.m_nId, l.m_nZOrder);
    // Raising id 1 puts it last, and the z-orders follow the list positions.
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{2, 0}, {3, 1}, {1, 2}}));
    EXPECT_FALSE(picture.BringToTop(99));
    // BringToTop does not render, so the grabbed picture would still be the old one without this.
    picture.Refresh();
    EXPECT_EQ(Shown().pixel(5, 5) & 0xFFFFFF, 0xFF0000u);
}

TEST_F(LayeredBitmapCtrlTest, AClickOnAMovableLayerDragsItAndAHiddenLayerIsNotHit) {
    bitmaps_.push_back(std::make_unique<OwnedBitmap>(Solid(10, 10, qRgb(255, 0, 0))));
    auto& picture = dialog_.picture;
    CLayerInfo movable = Layer(1, bitmaps_[0]->Get(), 0, 0, false);
    // Set before AddLayer, which stores a copy; a later change to this variable would not reach
    // the control.
    movable.m_bMovable = true;
    picture.AddLayer(movable);
    picture.Refresh();
    picture.OnLButtonDown(MK_LBUTTON, {5, 5});
    EXPECT_TRUE(picture.FindLayer(1)->m_bDragging);
    // The pointer moves by (20, 10), and the layer that started at (0, 0) must end there.
    picture.OnMouseMove(MK_LBUTTON, {25, 15});
    picture.OnLButtonUp(0, {25, 15});
    const CLayerInfo& moved = *picture.FindLayer(1);
    EXPECT_EQ(moved.m_nX, 20);
    EXPECT_EQ(moved.m_nY, 10);
    EXPECT_TRUE(moved.m_bVisible);
    // The region moved along: the layer now covers columns 20 to 29 and rows 10 to 19.
    EXPECT_TRUE(moved.m_rgn.PtInRegion({25, 15}));
    EXPECT_EQ(Shown().pixel(25, 15) & 0xFFFFFF, 0xFF0000u);
    // The place it left shows the black background again, because the release rendered the buffer
    // anew.
    EXPECT_EQ(Shown().pixel(5, 5) & 0xFFFFFF, 0u);

    // The region still contains the point clicked next, so only the visibility flag can keep the
    // layer from being hit.
    picture.FindLayer(1)->m_bVisible = false;
    picture.OnLButtonDown(MK_LBUTTON, {25, 15});
    EXPECT_FALSE(picture.FindLayer(1)->m_bDragging);
    picture.OnLButtonUp(0, {25, 15});
}

TEST_F(LayeredBitmapCtrlTest, TheReaderPictureWithKeyMarks) {
    // The prompt's own layers: the PIN-pad logo and three key marks over it.
    auto& picture = dialog_.picture;
    CLayerInfo logo = Layer(0, LoadPromptBitmap(IDB_LOGO_PINPAD), 0, 0, false);
    // m_bTransparent stays off, so this sample colour shapes the region but the logo is still
    // drawn whole. The rebuilt region needs no shift, as the layer lies at (0, 0).
    logo.m_nSampleX = logo.m_nSampleY = 1;
    CLayeredBitmapCtrl::BuildRegion(logo);
    picture.AddLayer(logo);
    // The marks start at x = 17, 22 and 27.
    for (int id = 3; id <= 5; ++id) picture.AddLayer(Layer(id, LoadPromptBitmap(IDB_KEY_MARK), 17 + 5 * (id - 3), 20, true));
    picture.Refresh();
    const QImage shown = Shown();
    EXPECT_EQ(shown.pixel(18, 21) & 0xFFFFFF, 0u) << "a key mark's dark pixel";
    EXPECT_NE(shown.pixel(17, 20) & 0xFFFFFF, 0xFFFFFFu) << "its transparent corner shows the logo";
    shot_ = "cardprompt_layered_picture.png";
}

// A refresh of what changed draws only where layers came, went or moved: what the screen shows
// afterwards must equal a picture that showed the new layers from the start.
TEST(LayeredBitmapRefreshTest, ChangedLayersShowAsIfDrawnAfresh) {
    UiTestDriver ui;
    struct Step {
        const char* what;
        std::function<void(CLayeredBitmapCtrl&)> change;
    };
    auto mark = [](CLayeredBitmapCtrl& p, int id) -> CLayerInfo& { return *p.FindLayer(id); };
    // Each step takes its own path through RefreshChanged: marks that come, go or move redraw a
    // rectangle, a new order forces a full refresh, and no change must leave the screen alone. The
    // moved mark goes from x = 17 to 30.
    const Step steps[] = {
        {"a mark comes", [&](CLayeredBitmapCtrl& p) { mark(p, 4).m_bVisible = true; }},
        {"two marks go", [&](CLayeredBitmapCtrl& p) { mark(p, 3).m_bVisible = mark(p, 4).m_bVisible = false; }},
        {"a mark moves", [&](CLayeredBitmapCtrl& p) { mark(p, 3).m_nX += 13; }},
        {"the logo goes", [&](CLayeredBitmapCtrl& p) { mark(p, 0).m_bVisible = false; }},
        {"the order changes", [&](CLayeredBitmapCtrl& p) { p.BringToTop(0); }},
        {"nothing changes", [](CLayeredBitmapCtrl&) {}},
    };
    auto build = [](CLayeredBitmapCtrl& picture) {
        CLayerInfo logo = Layer(0, LoadPromptBitmap(IDB_LOGO_PINPAD), 0, 0, false);
        picture.AddLayer(logo);
        for (int id = 3; id <= 5; ++id) {
            CLayerInfo layer = Layer(id, LoadPromptBitmap(IDB_KEY_MARK), 17 + 5 * (id - 3), 20, true);
            // Only mark 3 is visible at the start, so that mark 4 has something to change when it
            // comes.
            layer.m_bVisible = id == 3;
            picture.AddLayer(layer);
        }
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        PictureDialog changed, fresh;
        ASSERT_TRUE(changed.Create());
        ASSERT_TRUE(fresh.Create());
        build(changed.picture);
        build(fresh.picture);
        // Gives the first picture a rendered buffer and a record of its layers; without them
        // RefreshChanged would fall back to a full refresh and the test would prove nothing.
        changed.picture.Refresh();
        // Lets the first picture be painted before the change, so that a place the partial refresh
        // misses stays visible as a difference.
        platform::ui::PumpWaitingMessages();
        step.change(changed.picture);
        step.change(fresh.picture);
        changed.picture.RefreshChanged();
        fresh.picture.Refresh();
        platform::ui::PumpWaitingMessages();
        EXPECT_EQ(GrabShownWindow(changed.picture), GrabShownWindow(fresh.picture));
        changed.DestroyWindow();
        fresh.DestroyWindow();
    }
}

}  // namespace
