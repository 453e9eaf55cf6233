// The test user at the on-screen display: finds the display by its title and answers with its buttons.
#include "quillet/screen_user.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <chrono>

#include "platform/ui/ui_thread.h"

namespace quillet_testing {

// The flag `answered` ties one answer to one wait: it is set with the click and falls only when a
// look finds no display waiting, so further looks at the same wait do nothing.
void ScreenAnswers::Look() {
    QWidget* display = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Kavira virtuelles Display") display = w;
    QPushButton *ok = nullptr, *cancel = nullptr;
    // Whatever button is not labelled "Abbrechen" counts as OK.
    if (display != nullptr)
        for (QPushButton* b : display->findChildren<QPushButton*>()) (b->text() == "Abbrechen" ? cancel : ok) = b;
    // A display that waits is in front, with a button to answer.
    if (ok == nullptr || cancel == nullptr || display->isMinimized() || !(ok->isEnabled() || cancel->isEnabled())) {
        answered = false;
        return;
    }
    if (answered) return;
    seen.push_back(display->findChild<QLabel*>()->text().toLatin1().toStdString());
    const bool yes = answers.empty() || answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    // Set before the click, because click() runs the connected slots before it returns.
    answered = true;
    (yes ? ok : cancel)->click();
}

ScreenUser::ScreenUser(std::vector<bool> answers) {
    screen_.answers = std::move(answers);
    // Started only after the answers are in place, since the thread's looks use them.
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            if (QCoreApplication::instance() != nullptr) {
                platform::ui::CallOnUiThread(
                    [this] {
                        // Guards the list of seen lines, which Seen() copies from another thread.
                        std::lock_guard lock(mutex_);
                        screen_.Look();
                    },
                    50);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

// The thread uses this object's members, so it must have ended before they go.
ScreenUser::~ScreenUser() {
    stop_.store(true);
    thread_.join();
}

std::vector<std::string> ScreenUser::Seen() const {
    std::lock_guard lock(mutex_);
    return screen_.seen;
}

}  // namespace quillet_testing
