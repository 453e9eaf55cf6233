/*
 * Drives three real check box controls in a small dialog with simulated clicks and checks their
 * state, the messages they post and the pixels they draw. The dialog binds the controls to its
 * template items while it is created and records each private message that reaches its window
 * procedure. Because the boxes post and do not send, the tests must pump the message queue before
 * they look at the record. The fixture creates a fresh dialog for each test and destroys it
 * afterwards, so no state carries over.
 */
#include "cardprompt/controls/qel_check_box.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/messages.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::PumpWaitingMessages;
using platform::ui::testing::ClickAt;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::UiTestDriver;

constexpr int kBox = 1011, kRadioA = 1020, kRadioB = 1021;

// A dialog that records the private messages its boxes post.
class BoxDialog : public CDialog {
public:
    // The control ids here must match those subclassed in DoDataExchange, since that is how each
    // item finds its CQelCheckBox.
    BoxDialog()
        : CDialog({152,
                   "Boxes",
                   160,
                   60,
                   {{ControlKind::Painted, kBox, "Nicht mehr anzeigen", 5, 5, 150, 10},
                    {ControlKind::Painted, kRadioA, "A", 5, 20, 60, 10},
                    {ControlKind::Painted, kRadioB, "B", 5, 35, 60, 10}},
                   kDlgVisible}) {}
    CQelCheckBox box, radioA, radioB;
    std::vector<std::pair<WPARAM, LPARAM>> posted;

    // The message is recorded and still handed on, so the dialog's normal handling is unchanged.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_QEL_CHECKBOX_CHANGED) posted.emplace_back(wParam, lParam);
        return CDialog::WindowProc(message, wParam, lParam);
    }

protected:
    void DoDataExchange() override {
        box.SubclassDlgItem(kBox, this);
        radioA.SubclassDlgItem(kRadioA, this);
        radioB.SubclassDlgItem(kRadioB, this);
        for (CQelCheckBox* radio : {&radioA, &radioB}) radio->SetStyle(CQelCheckBox::kRadioButton);
        // Each box is already in its own group from the constructor, so just the other one is
        // added. It has to be done in both directions, because a click clears the clicked box's
        // own list.
        radioA.AddToGroup(&radioB);
        radioB.AddToGroup(&radioA);
    }
};

class QelCheckBoxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dialog_.Create()); }
    void TearDown() override { dialog_.DestroyWindow(); }
    UiTestDriver ui_;
    BoxDialog dialog_;
};

TEST_F(QelCheckBoxTest, AClickTogglesAndPostsTheStateToTheParent) {
    ClickAt(dialog_.box, 3, 3);
    EXPECT_EQ(dialog_.box.m_nChecked, 1);
    // The state has changed at once, but the message still waits in the queue until the pump
    // below.
    EXPECT_TRUE(dialog_.posted.empty()) << "posted, not sent";
    PumpWaitingMessages();
    ClickAt(dialog_.box, 3, 3);
    EXPECT_EQ(dialog_.box.m_nChecked, 0);
    PumpWaitingMessages();
    EXPECT_EQ(dialog_.posted, (std::vector<std::pair<WPARAM, LPARAM>>{{kBox, 1}, {kBox, 0}}));
}

TEST_F(QelCheckBoxTest, RadioButtonsOfAGroupClearEachOtherAndACheckedOneIgnoresClicks) {
    ClickAt(dialog_.radioA, 3, 3);
    ClickAt(dialog_.radioA, 3, 3);
    EXPECT_EQ(dialog_.radioA.m_nChecked, 1);
    ClickAt(dialog_.radioB, 3, 3);
    EXPECT_EQ(dialog_.radioA.m_nChecked, 0);
    EXPECT_EQ(dialog_.radioB.m_nChecked, 1);
    PumpWaitingMessages();
    // Four events are possible but three arrive: the second click on A returns early without
    // posting. The click on B clears A before it sets itself, hence A's 0 stands ahead of B's 1.
    EXPECT_EQ(dialog_.posted, (std::vector<std::pair<WPARAM, LPARAM>>{{kRadioA, 1}, {kRadioA, 0}, {kRadioB, 1}}));
}

TEST_F(QelCheckBoxTest, ADisabledBoxDrawsItsTextInGreyAndANewTextReplacesTheOld) {
    // Counting starts at column 18, where the box draws its text, so the 13-pixel frame is left
    // out. The mask drops the alpha byte, so that only red, green and blue are compared.
    auto countColour = [](const QImage& image, QRgb colour) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 18; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
        return n;
    };
    const QRgb grey = qRgb(152, 136, 129);
    dialog_.box.SetCheck(1);
    // An enabled box writes in black, so no pixel has the grey yet, even when checked.
    EXPECT_EQ(countColour(GrabWindow(dialog_.box), grey), 0);
    dialog_.box.EnableWindow(FALSE);
    const QImage disabled = GrabWindow(dialog_.box);
    EXPECT_GT(countColour(disabled, grey), 20) << "the text is drawn, in the grey";
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        platform::ui::testing::SaveScreenshot(dialog_, std::string(folder) + "/cardprompt_check_box.png");

    dialog_.box.SetWindowText("");
    EXPECT_EQ(dialog_.box.GetWindowText(), "");
    // The box paints no background of its own, so old text would stay visible if the parent were
    // not redrawn beneath it.
    EXPECT_EQ(countColour(GrabWindow(dialog_.box), grey), 0) << "the old text is gone";
}

}  // namespace
