// Waiting in a test for what other threads and processes do: the condition is looked at until it
// holds, within a bound generous enough for a loaded machine.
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

}  // namespace testing_support
