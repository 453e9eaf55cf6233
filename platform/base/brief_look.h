// A short look for something that usually comes within microseconds, before a thread sleeps on it:
// a sleeping thread is woken late, and waking it costs a cross-processor interrupt.
#pragma once

#include <chrono>
#include <thread>

namespace platform {

// Whether looking pays: on a single processor what is looked for can only come once the looker
// gives the processor up.
inline bool LookingPays() {
    static const bool pays = std::thread::hardware_concurrency() > 1;
    return pays;
}

// Calls `found` until it returns true or `span` has passed, giving the processor up between calls
// so that whoever brings it runs; true when found. Where looking does not pay it calls once.
template <typename Found>
bool LookBriefly(std::chrono::nanoseconds span, Found&& found) {
    if (found()) return true;
    if (!LookingPays()) return false;
    const auto until = std::chrono::steady_clock::now() + span;
    do {
        std::this_thread::yield();
        if (found()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace platform
