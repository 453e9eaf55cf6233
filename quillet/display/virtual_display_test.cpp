// The terminal's on-screen dialogs offscreen, run as in a program without a window of its own: the
// virtual display and the CSA password dialog on the UI thread the facade starts, driven from the
// test as a user would, with screenshots under the build tree.
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/ui_thread.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/display/virtual_display.h"
#include "testing/child_process.h"
#include "testing/fake_clock.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace ui = platform::ui;
namespace uitest = platform::ui::testing;

constexpr int kIdInput = 2002;
constexpr int kIdText = 2003;

std::string ScreenshotPath(const std::string& name) {
    std::filesystem::create_directories(QUILLET_SCREENSHOT_DIR);
    return std::string(QUILLET_SCREENSHOT_DIR) + "/" + name + ".png";
}

class VirtualDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests' UI thread is the one the facade starts for a library called from a thread of
        // its own (the main thread would otherwise be taken as the program's).
        std::thread([this] { display_ = CVDsp::Start(); }).join();
        ASSERT_NE(display_, nullptr);
        ASSERT_FALSE(ui::IsUiThread());
    }

    // Runs `step` on the UI thread with the display's dialog, as the user's hand.
    void User(const std::function<void(CDialog&)>& step) {
        ASSERT_TRUE(ui::CallOnUiThread([&] { step(*display_->Dialog()); }));
    }
    // A question as the terminal asks it: text, OK, cancel, no input.
    void Ask(const std::string& text) {
        display_->SetText(text);
        display_->SetOkText("Ok");
        display_->EnableCancel();
        display_->HideInput();
        display_->PrepareWait();
    }

    uitest::UiTestDriver driver_;
    std::unique_ptr<CVDsp> display_;
};

TEST_F(VirtualDisplayTest, ItStartsMinimisedWithItsControlsAndComesForwardOnlyWhileItWaits) {
    bool minimised = false, okEnabled = true, cancelEnabled = true, inputShown = true;
    std::string title;
    User([&](CDialog& d) {
        minimised = d.IsIconic();
        okEnabled = d.GetDlgItem(IDOK)->IsWindowEnabled();
        cancelEnabled = d.GetDlgItem(IDCANCEL)->IsWindowEnabled();
        inputShown = d.GetDlgItem(kIdInput)->IsWindowVisible();
        title = d.GetWindowText();
    });
    EXPECT_TRUE(minimised);
    EXPECT_FALSE(okEnabled);
    EXPECT_FALSE(cancelEnabled);
    EXPECT_FALSE(inputShown);
    EXPECT_EQ(title, "Kavira virtuelles Display");

    Ask("Zertifikat laden?->Ok");
    User([&](CDialog& d) {
        minimised = d.IsIconic();
        EXPECT_EQ(d.GetDlgItemText(kIdText), "Zertifikat laden?->Ok");
        EXPECT_TRUE(uitest::SaveScreenshot(d, ScreenshotPath("virtual_display_question")));
        EXPECT_TRUE(uitest::Click(d, IDOK));
    });
    EXPECT_FALSE(minimised);
    EXPECT_EQ(display_->WaitFor(5000), C_KTDisplay::kOk);
    display_->FinishWait();
    std::string okText;
    User([&](CDialog& d) {
        minimised = d.IsIconic();
        okEnabled = d.GetDlgItem(IDOK)->IsWindowEnabled();
        okText = d.GetDlgItemText(IDOK);
    });
    EXPECT_TRUE(minimised) << "back to the task bar where it was before the wait";
    EXPECT_FALSE(okEnabled);
    EXPECT_EQ(okText, "Ok");
}

TEST_F(VirtualDisplayTest, WhatEndsAWait) {
    struct Case {
        const char* what;
        std::function<void(CDialog&)> user;
        bool cancelAllowed;
        int result;
    };
    const Case cases[] = {
        {"OK", [](CDialog& d) { uitest::Click(d, IDOK); }, true, C_KTDisplay::kOk},
        {"cancel", [](CDialog& d) { uitest::Click(d, IDCANCEL); }, true, C_KTDisplay::kCancel},
        {"Enter", [](CDialog& d) { uitest::PressKey(d, VK_RETURN); }, true, C_KTDisplay::kOk},
        {"Escape", [](CDialog& d) { uitest::PressKey(d, VK_ESCAPE); }, true, C_KTDisplay::kCancel},
        {"the close box", [](CDialog& d) { d.SendMessage(WM_CLOSE); }, true, C_KTDisplay::kShown},
        {"Escape without cancel", [](CDialog& d) { uitest::PressKey(d, VK_ESCAPE); }, false, C_KTDisplay::kShown},
        {"a click on cancel while it is off", [](CDialog& d) { uitest::Click(d, IDCANCEL); }, false,
         C_KTDisplay::kShown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ask("Signatur erzeugen?->Ok");
        if (!c.cancelAllowed) display_->DisableCancel();
        User(c.user);
        EXPECT_EQ(display_->WaitFor(c.result == C_KTDisplay::kShown ? 100 : 5000), c.result);
        display_->FinishWait();
    }
}

TEST_F(VirtualDisplayTest, AQuestionNobodyAnswersEndsWhenItsTimeIsUp) {
    testing_support::FakeClock clock;
    Ask("Signatur erzeugen?->Ok");
    display_->StartTimer(20000);
    clock.Advance(19990);
    EXPECT_EQ(display_->WaitFor(100), C_KTDisplay::kShown);
    clock.Advance(10);
    EXPECT_EQ(display_->WaitFor(5000), C_KTDisplay::kTimer);
    display_->FinishWait();
}

TEST_F(VirtualDisplayTest, TypingGivesTheUserFiveSecondsToConfirm) {
    testing_support::FakeClock clock;
    display_->SetText("Nummer des Reset - Codes eingeben:");
    display_->ShowInput();
    display_->SetOkText("Ok");
    display_->EnableCancel();
    display_->StartTimer(20000);
    display_->PrepareWait();
    clock.Advance(10000);
    EXPECT_EQ(display_->WaitFor(100), C_KTDisplay::kShown);
    User([](CDialog& d) {
        d.GetDlgItem(kIdInput)->SetFocus();
        uitest::PressKey(d, '3');
        EXPECT_TRUE(uitest::SaveScreenshot(d, ScreenshotPath("virtual_display_input")));
    });
    // From the key on, 5 s and not the 10 s left of the question's 20.
    clock.Advance(4990);
    EXPECT_EQ(display_->WaitFor(100), C_KTDisplay::kShown);
    clock.Advance(10);
    EXPECT_EQ(display_->WaitFor(5000), C_KTDisplay::kTimer);
    EXPECT_EQ(display_->GetInputNumber(), 3);
    display_->FinishWait();
    bool inputShown = true;
    User([&](CDialog& d) { inputShown = d.GetDlgItem(kIdInput)->IsWindowVisible(); });
    EXPECT_FALSE(inputShown);
}

TEST_F(VirtualDisplayTest, TheInputAsANumber) {
    display_->ShowInput();
    for (const auto& [text, number] : std::vector<std::pair<std::string, int>>{
             {"4", 4}, {" 12", 12}, {"5x", 5}, {"", 0}, {"abc", 0}, {"-2", -2}, {"99999999999", 0}}) {
        const std::string& typed = text;  // clang 14 cannot capture a structured binding in a lambda
        User([&](CDialog& d) { d.SetDlgItemText(kIdInput, typed); });
        EXPECT_EQ(display_->GetInputNumber(), number) << '"' << text << '"';
    }
}

TEST_F(VirtualDisplayTest, CloseFromAnotherThreadEndsAWaitAsCancelled) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "every display (unload)" : "this display");
        if (!display_) std::thread([this] { display_ = CVDsp::Start(); }).join();
        Ask("Karte einstecken");
        auto waiting = std::async(std::launch::async, [this] { return display_->WaitFor(60000); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (all) {
            CVDsp::CloseAll();
        } else {
            display_->Close();
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), C_KTDisplay::kCancel);
        EXPECT_EQ(display_->Dialog(), nullptr);
        // Later operations do nothing.
        display_->SetText("zu");
        EXPECT_EQ(display_->WaitFor(10), C_KTDisplay::kCancel);
        display_.reset();
    }
}

// A process that ends while it holds a display, with the display's dialog on the first thread or on
// the thread the facade started, and the end coming from the UI thread or from another thread while
// the UI thread waits on a question: it ends with its own exit code, whatever the toolkit tore down.
TEST(VirtualDisplayEndTest, AProcessEndsCleanlyWhileItHoldsADisplay) {
    for (const char* mode : {"first", "first-ends-elsewhere", "other"}) {
        SCOPED_TRACE(mode);
        testing_support::ChildProcess worker("quillet_display_worker", {mode});
        // A worker ends within a second or two; the sanitized build's start of the toolkit and its leak
        // check at the end take half a minute on a loaded machine. The bound is for a worker that hangs.
        EXPECT_EQ(worker.Wait(90000), 7u);
    }
}

class PasswordDialogTest : public ::testing::Test {
protected:
    // The question from a thread of the library's caller, answered by the driver's script on the UI thread.
    bool AskFromAnotherThread(std::string& password) {
        return std::async(std::launch::async, [&] { return AskCsaPassword(password); }).get();
    }
    uitest::UiTestDriver driver_;
};

TEST_F(PasswordDialogTest, TheTypedPasswordIsMaskedLimitedAndGivenBackOnOk) {
    driver_.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetTemplateId(), 102);
        EXPECT_EQ(d.GetWindowText(), "CSA - Passwort");
        auto* edit = qobject_cast<QLineEdit*>(d.GetDlgItem(1001)->GetWidget());
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        d.GetDlgItem(1001)->SetFocus();
        for (UINT key : {'G', 'E', 'H', 'E', 'I', 'M', '1', '2', '3', '4'}) uitest::PressKey(d, key);
        EXPECT_TRUE(uitest::SaveScreenshot(d, ScreenshotPath("csa_password_dialog")));
        uitest::Click(d, IDOK);
    });
    std::string password = "alt";
    EXPECT_TRUE(AskFromAnotherThread(password));
    EXPECT_EQ(password, "geheim12") << "at most the 8 characters the terminal takes";
}

TEST_F(PasswordDialogTest, EscapeCancelOrUnloadLeaveTheOutputAlone) {
    struct Case {
        const char* what;
        std::function<void(CDialog&)> user;  // null: the user does not answer
    };
    const Case cases[] = {
        {"Escape", [](CDialog& d) { uitest::PressKey(d, VK_ESCAPE); }},
        {"cancel", [](CDialog& d) { uitest::Click(d, IDCANCEL); }},
        // The library is unloaded while the user has not answered yet.
        {"unload", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> open{false};
        driver_.OnNextDialog([&](CDialog& d) {
            d.SetDlgItemText(1001, "abc");
            if (c.user) c.user(d);
            open = true;
            // The driver cancels what the script leaves open: let the unload end it first.
            while (d.IsRunning()) ui::WaitForMessages(20);
        });
        std::string password = "unchanged";
        auto asked = std::async(std::launch::async, [&] { return AskCsaPassword(password); });
        if (!c.user) {
            while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CPwdEnterDlg::CancelAll();
        }
        EXPECT_FALSE(asked.get());
        EXPECT_EQ(password, "unchanged");
    }
}

}  // namespace
