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
// Bounded in time, and by the machine's load: where no other thread waits for the processor a
// yield comes back at once, and the look goes on; a yield that kept this thread off the processor
// for a quarter of the span or more handed it to threads that wanted it. The machine is busy then:
// each further yield is a switch of threads, as dear as the sleep the look would spare, and the
// look ends with that one (what the switch brought is looked at first).
template <typename Found>
bool LookBriefly(std::chrono::nanoseconds span, Found&& found) {
    if (found()) return true;
    if (!LookingPays()) return false;
    auto before = std::chrono::steady_clock::now();
    const auto until = before + span;
    for (;;) {
        std::this_thread::yield();
        if (found()) return true;
        const auto after = std::chrono::steady_clock::now();
        if (after >= until || after - before >= span / 4) return false;
        before = after;
    }
}

}  // namespace platform
