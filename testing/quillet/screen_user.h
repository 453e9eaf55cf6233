// For tests with the product's on-screen display: the user at the screen, who answers each wait the
// display comes forward with and records its display line; looked for step by step, or on a thread of
// its own.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet_testing {

// Each wait is answered with the next of `answers` (true: OK, false: cancel), OK once they are used up.
struct ScreenAnswers {
    std::vector<bool> answers;
    std::vector<std::string> seen;  // the display lines of the waits answered, in order
    // The wait last answered has not ended yet. Its end (both buttons off) is caught as it happens,
    // looked or not, so that a wait right after it is answered too.
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
    QPointer<QWidget> watched;  // the display whose buttons are watched for that

    // One look at the screen, on the UI thread: a display that waits in front is answered.
    void Look();
};

// The user on a thread of its own, looking every few milliseconds through the UI thread without
// holding it up (a look it does not take up soon is dropped); it only looks while the process has a
// UI thread, and never starts one.
class ScreenUser {
public:
    explicit ScreenUser(std::vector<bool> answers = {});
    ~ScreenUser();
    ScreenUser(const ScreenUser&) = delete;
    ScreenUser& operator=(const ScreenUser&) = delete;

    std::vector<std::string> Seen() const;

private:
    mutable std::mutex mutex_;
    ScreenAnswers screen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quillet_testing
