// The UI thread of a program that has its own (the test's main thread): what other threads hand it
// runs there while it pumps, a dialog started elsewhere included, and what it never takes up is
// dropped.
#include "platform/ui/ui_thread.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <future>

#include "platform/ui/dialog.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_application.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace ui = platform::ui;

class UiThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ui::EnsureUiApplication()); }

    // Pumps the UI thread until `pending` is ready.
    template <typename T>
    T PumpUntil(std::future<T>& pending) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            ui::WaitForMessages(10);
        return pending.get();
    }

    ui::testing::UiTestDriver driver_;
};

TEST_F(UiThreadTest, ADialogStartedOnAnotherThreadRunsOnTheUiThread) {
    ASSERT_TRUE(ui::IsUiThread());
    QThread* ranOn = nullptr;
    driver_.OnNextDialog([&](CDialog& dialog) {
        ranOn = QThread::currentThread();
        dialog.EndDialog(IDOK);
    });
    auto modal = std::async(std::launch::async, [] {
        EXPECT_FALSE(ui::IsUiThread());
        CDialog dialog(DialogTemplate{9, "Elsewhere", 100, 40, {}, 0});
        return dialog.DoModal();
    });
    EXPECT_EQ(PumpUntil(modal), IDOK);
    EXPECT_EQ(ranOn, QApplication::instance()->thread());
}

TEST_F(UiThreadTest, ACallTheUiThreadDoesNotTakeUpInTimeIsDropped) {
    std::atomic<int> runs{0};
    // The UI thread does not pump meanwhile.
    const bool taken = std::async(std::launch::async, [&] {
                           return ui::CallOnUiThread([&] { ++runs; }, 50);
                       }).get();
    EXPECT_FALSE(taken);
    ui::PumpWaitingMessages();
    EXPECT_EQ(runs, 0) << "never run once its caller gave up";
    // On the UI thread itself a call runs at once.
    EXPECT_TRUE(ui::CallOnUiThread([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

}  // namespace
