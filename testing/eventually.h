// Waiting in a test for what other threads and processes do: the condition is looked at until it
// holds, within a bound generous enough for a loaded machine. And the real time a bounded call took.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::milliseconds kEventuallyBound{30000};

// Whether the condition came true within the bound.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kEventuallyBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// How far past its bound a bounded call may return when a test asserts the bound in real time: enough
// that a loaded machine (eight test jobs on eight cores) never fails the test, little enough that a
// bound ignored, or a wait that hangs, does. Only for bounds of a second or more, where nothing else can
// tell: a shorter bound is judged on a test clock (fake_clock.h) or by the time the program itself
// measured, so that the same bound ten times longer fails.
inline constexpr std::chrono::milliseconds kBoundMargin{5000};

// Real time from the watch's making (or its last restart), in milliseconds.
class Stopwatch {
public:
    long long Ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    void Restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace testing_support
