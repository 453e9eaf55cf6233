// Modeless dialogs in a program that pumps its own loop: sent and posted messages, timers on the
// platform clock, key pre-translation, frame styles and positions on the work area.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <thread>
#include <QWidget>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/messages.h"
#include "platform/ui/screen.h"
#include "testing/fake_clock.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::PumpWaitingMessages;
using platform::ui::testing::PressKey;
using platform::ui::testing::UiTestDriver;

constexpr int kEdit = 100;
constexpr UINT WM_MODE_START = WM_USER + 1;

// Records what reaches it so that the tests can compare it: messages from WM_USER up, timer ids
// and pre-translated keys, each list in order of arrival.
class PromptLikeDialog : public CDialog {
public:
    PromptLikeDialog()
        : CDialog({129,
                   "Prompt",
                   200,
                   60,
                   {{ControlKind::Edit, kEdit, "", 5, 5, 100, 14}},
                   kDlgVisible | kDlgTopMost | kDlgToolWindow | kDlgNoSystemMenu | kDlgSetForeground}) {}

    std::vector<std::pair<UINT, WPARAM>> messages;
    std::vector<UINT_PTR> ticks;
    std::vector<UINT> keysSeen;
    std::vector<UINT> swallow;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Messages below WM_USER, WM_TIMER among them, stay out of the list, so exact comparisons
        // of it hold whatever else the dialog receives.
        if (message >= WM_USER) messages.emplace_back(message, wParam);
        return CDialog::WindowProc(message, wParam, lParam);
    }
    void OnTimer(UINT_PTR id) override {
        ticks.push_back(id);
        // Kills timer 3 from inside its own handler, when its tick is the second of all ticks, not
        // its own second. DispatchDueTimers allows for this: it sets the next due time before it
        // sends WM_TIMER and does not use its iterator afterwards.
        if (id == 3 && ticks.size() == 2) KillTimer(3);
    }
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message != WM_KEYDOWN) return FALSE;
        keysSeen.push_back(static_cast<UINT>(msg->wParam));
        return std::find(swallow.begin(), swallow.end(), msg->wParam) != swallow.end();
    }
};

class ModelessDialogTest : public ::testing::Test {
protected:
    UiTestDriver ui_;
};

TEST_F(ModelessDialogTest, SentMessagesArriveAtOncePostedOnesAtTheNextPump) {
    PromptLikeDialog dialog;
    ASSERT_TRUE(dialog.Create());
    EXPECT_TRUE(dialog.IsWindowVisible());
    EXPECT_EQ(dialog.SendMessage(WM_MODE_START, 5), 0);
    EXPECT_TRUE(dialog.PostMessage(WM_USER + 2, 7));
    EXPECT_EQ(dialog.messages, (std::vector<std::pair<UINT, WPARAM>>{{WM_MODE_START, 5}}));
    PumpWaitingMessages();
    EXPECT_EQ(dialog.messages.back(), (std::pair<UINT, WPARAM>{WM_USER + 2, 7}));

    // A message posted to a dialog that is destroyed before the pump is dropped.
    EXPECT_TRUE(dialog.PostMessage(WM_USER + 3, 0));
    EXPECT_TRUE(dialog.DestroyWindow());
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    PumpWaitingMessages();
    // Still WM_MODE_START and WM_USER + 2 alone.
    EXPECT_EQ(dialog.messages.size(), 2u);
    EXPECT_FALSE(dialog.PostMessage(WM_USER + 4, 0));
    EXPECT_FALSE(dialog.DestroyWindow());
}

TEST_F(ModelessDialogTest, TimersRunOnThePlatformClock) {
    // Has to be in place before the first SetTimer: a timer's due time is the clock's reading at
    // that moment plus its interval.
    testing_support::FakeClock clock;
    PromptLikeDialog dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.SetTimer(1, 1000);
    dialog.SetTimer(3, 400);
    PumpWaitingMessages();
    EXPECT_TRUE(dialog.ticks.empty()) << "nothing is due before the clock moves";
    // A ten-second count-down in ten steps of the test clock.
    for (int second = 0; second < 10; ++second) {
        clock.Advance(1000);
        // At the first step both timers are due, at 1000 and 400 after the start, and fire in the
        // order they were set, so timer 3's tick is the second entry and its handler kills it.
        // Timer 1 is next due at 2000, which the next step just reaches.
        PumpWaitingMessages();
    }
    EXPECT_EQ(std::count(dialog.ticks.begin(), dialog.ticks.end(), 1u), 10);
    // Timer 3 was late at every step and fired once each time, until its handler killed it.
    EXPECT_EQ(std::count(dialog.ticks.begin(), dialog.ticks.end(), 3u), 1);
    EXPECT_TRUE(dialog.KillTimer(1));
    EXPECT_FALSE(dialog.KillTimer(1));
    clock.Advance(5000);
    PumpWaitingMessages();
    EXPECT_EQ(dialog.ticks.size(), 11u);

    dialog.SetTimer(2, 100);
    dialog.DestroyWindow();
    clock.Advance(1000);
    PumpWaitingMessages();
    EXPECT_EQ(dialog.ticks.size(), 11u) << "a destroyed dialog's timers are gone";
}

// A program that sleeps until its messages come: a wake from another thread (also one that came
// before the wait) and a timer due on the system clock end a wait whose own bound is a minute.
TEST_F(ModelessDialogTest, WakesAndDueTimersEndAWaitForMessages) {
    using platform::ui::WaitForMessages;
    using platform::ui::WakeMessageWait;
    // The 30000 ms the checks allow is half the bound asked for here: a slow machine passes, a
    // wait that only its bound ended does not.
    const auto waitedMs = [] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitForMessages(60000));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    PromptLikeDialog dialog;
    ASSERT_TRUE(dialog.Create());
    // The first wait creates the Waker. Without one WakeMessageWait returns without posting, and
    // the early wake below would be lost.
    EXPECT_TRUE(WaitForMessages(1));
    WakeMessageWait();
    EXPECT_LT(waitedMs(), 30000) << "a wake before the wait";
    // Repeated because a wake must clear g_wakePending on arrival; were it left set, the next wake
    // would post nothing and the wait would run to its bound.
    for (int round = 0; round < 3; ++round) {
        std::thread waker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            WakeMessageWait();
        });
        EXPECT_LT(waitedMs(), 30000) << "a wake from another thread, round " << round;
        // Reached even when the check above fails, since EXPECT goes on; destroying a thread not
        // yet joined would end the process.
        waker.join();
    }
    dialog.SetTimer(1, 30);
    // A wait may also end for painting or other events, so up to 50 are allowed before the tick
    // must have come.
    for (int wait = 0; wait < 50 && dialog.ticks.empty(); ++wait) ASSERT_LT(waitedMs(), 30000) << "the timer due";
    EXPECT_FALSE(dialog.ticks.empty());
    dialog.DestroyWindow();
}

TEST_F(ModelessDialogTest, KeysReachPreTranslationAsVirtualKeysBeforeTheControl) {
    PromptLikeDialog dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.GetDlgItem(kEdit)->GetWidget()->setFocus();
    dialog.swallow = {VK_MULTIPLY, '7'};
    const std::vector<UINT> keys = {'5', VK_RETURN, VK_TAB, VK_ESCAPE, VK_MULTIPLY, VK_NUMPAD0 + 3, '7', 'A'};
    for (UINT key : keys) PressKey(dialog, key);
    EXPECT_EQ(dialog.keysSeen, keys);
    // The swallowed keys never reached the edit; the others did.
    const auto* edit = static_cast<QLineEdit*>(dialog.GetDlgItem(kEdit)->GetWidget());
    // '5' and keypad 3 type their digits and 'A' a small letter; Return, Tab and Escape add no
    // text.
    EXPECT_EQ(edit->text().toStdString(), "53a");
    dialog.DestroyWindow();
}

TEST_F(ModelessDialogTest, FrameStylesPositionsAndTheWorkArea) {
    PromptLikeDialog dialog;
    ASSERT_TRUE(dialog.Create());
    const Qt::WindowFlags flags = dialog.GetWidget()->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    // Qt::Tool shares bits with other window types, so the type bits are compared as a whole.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);

    CRect work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_GT(work.Width(), 0);
    EXPECT_LE(work.right, GetSystemMetrics(SM_CXSCREEN));
    CRect before, after;
    dialog.GetWindowRect(&before);
    ASSERT_TRUE(dialog.MoveWindow(100, 50, before.Width(), before.Height()));
    dialog.GetWindowRect(&after);
    EXPECT_EQ(after, (CRect{100, 50, 100 + before.Width(), 50 + before.Height()}));
    // SWP_NOMOVE and SWP_NOZORDER leave the zeros and the null unused: the corner stays at 100, 50
    // and the height grows by 3, which puts the bottom edge at 53 plus the old height.
    ASSERT_TRUE(dialog.SetWindowPos(nullptr, 0, 0, before.Width(), before.Height() + 3, SWP_NOMOVE | SWP_NOZORDER));
    dialog.GetWindowRect(&after);
    EXPECT_EQ(after, (CRect{100, 50, 100 + before.Width(), 53 + before.Height()}));
    dialog.DestroyWindow();
}

}  // namespace
