// Completions of overlapped device calls whose event the host sets itself: they wait on the process's
// second completion channel until a thread that saw such an event set takes them. Every wait that
// returns for such an event, and every look at an OVERLAPPED, takes them first, so that nobody here
// sees an event set before its buffer and OVERLAPPED are filled.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::client {

// Calls outstanding whose completion comes that way: nothing to take while there are none.
extern std::atomic<std::uint32_t> g_directCompletionsOutstanding;
void TakeDirectCompletionsSlow();
void TakeDirectCompletionsOfSlow(const void* eventSlot);

inline void TakeDirectCompletions() {
    if (g_directCompletionsOutstanding.load() != 0) TakeDirectCompletionsSlow();
}

// After a wait on the event whose shared state is at `eventSlot`: the channel is read only when a call
// outstanding that way has that event (a wait on any other event costs no call).
inline void TakeDirectCompletionsOf(const void* eventSlot) {
    if (g_directCompletionsOutstanding.load() != 0) TakeDirectCompletionsOfSlow(eventSlot);
}

}  // namespace platform::client
