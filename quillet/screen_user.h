// For tests with the product's on-screen display: the user at the screen, who answers each wait the
// display comes forward with and records its display line; looked for step by step, or on a thread of
// its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet_testing {

// Each wait is answered with the next of `answers` (true: OK, false: cancel), OK once they are used up.
struct ScreenAnswers {
    std::vector<bool> answers;
    std::vector<std::string> seen;  // the display lines of the waits answered, in order
    bool answered = false;          // the wait last answered has not ended yet

    // One look at the screen, on the UI thread: a display that waits in front is answered.
    void Look();
};

// The user on a thread of its own, looking every few milliseconds through the UI thread without
// holding it up (a look it does not take up soon is dropped); it only looks while the process has a
// UI thread, and never starts one. Waits that follow one another quickly may be seen as one.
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
