// Completions of overlapped device calls whose event the host sets itself: they wait on the process's
// second completion channel until a thread that saw such an event set takes them. Every wait that
// returns, and every look at an OVERLAPPED, takes them first, so that nobody here sees an event set
// before its buffer and OVERLAPPED are filled.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::client {

// Calls outstanding whose completion comes that way: nothing to take while there are none.
extern std::atomic<std::uint32_t> g_directCompletionsOutstanding;
void TakeDirectCompletionsSlow();

inline void TakeDirectCompletions() {
    if (g_directCompletionsOutstanding.load() != 0) TakeDirectCompletionsSlow();
}

}  // namespace platform::client
