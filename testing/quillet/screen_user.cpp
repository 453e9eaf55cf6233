// The test user at the on-screen display: finds the display by its title and answers with its buttons.
#include "testing/quillet/screen_user.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <chrono>

#include "platform/ui/ui_thread.h"

namespace quillet_testing {

namespace {

// Clears the flag when both buttons of the display go off: the end of a wait.
class EndOfWait final : public QObject {
public:
    // The display is the parent, so Qt deletes this object together with the display and no other
    // owner is needed.
    EndOfWait(QWidget* display, QPushButton* ok, QPushButton* cancel, std::shared_ptr<std::atomic<bool>> answered)
        : QObject(display), ok_(ok), cancel_(cancel), answered_(std::move(answered)) {
        ok->installEventFilter(this);
        cancel->installEventFilter(this);
    }
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        // Both buttons have to be off: while one is still enabled the wait goes on and the flag
        // stays set.
        if (event->type() == QEvent::EnabledChange && ok_ && cancel_ && !ok_->isEnabled() && !cancel_->isEnabled())
            answered_->store(false);
        return false;
    }

private:
    QPointer<QPushButton> ok_, cancel_;
    std::shared_ptr<std::atomic<bool>> answered_;
};

}  // namespace

void ScreenAnswers::Look() {
    QWidget* display = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Kavira virtuelles Display") display = w;
    QPushButton *ok = nullptr, *cancel = nullptr;
    if (display != nullptr)
        for (QPushButton* b : display->findChildren<QPushButton*>()) (b->text() == "Abbrechen" ? cancel : ok) = b;
    // One filter for each display. watched turns null when its display is destroyed, so a later
    // display gets a filter of its own even at the same address.
    if (ok != nullptr && cancel != nullptr && watched != display) {
        new EndOfWait(display, ok, cancel, answered);
        watched = display;
    }
    // A display that waits is in front, with a button to answer.
    if (ok == nullptr || cancel == nullptr || display->isMinimized() || !(ok->isEnabled() || cancel->isEnabled())) {
        answered->store(false);
        return;
    }
    // Looks come every few milliseconds and meet the same wait again until its buttons go off; it
    // must not use up a second answer.
    if (answered->load()) return;
    seen.push_back(display->findChild<QLabel*>()->text().toLatin1().toStdString());
    const bool yes = answers.empty() || answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    // Set before the click, which runs the display's handlers at once: if they turn both buttons
    // off, the filter clears the flag during the click. Set afterwards, the flag would stay true
    // and the next wait could go unanswered.
    answered->store(true);
    (yes ? ok : cancel)->click();
}

ScreenUser::ScreenUser(std::vector<bool> answers) {
    screen_.answers = std::move(answers);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            if (QCoreApplication::instance() != nullptr) {
                platform::ui::CallOnUiThread(
                    [this] {
                        std::lock_guard lock(mutex_);
                        screen_.Look();
                    },
                    50);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

ScreenUser::~ScreenUser() {
    // The thread uses this object's members, so it has to end before they are destroyed.
    stop_.store(true);
    thread_.join();
}

std::vector<std::string> ScreenUser::Seen() const {
    std::lock_guard lock(mutex_);
    return screen_.seen;
}

}  // namespace quillet_testing
