// The process's one UI thread: the thread its Qt application lives on, where every window is made
// and driven. A process's main thread is its UI thread; when a window is first needed on another
// thread of a process that has none yet (a library loaded by a program without a window of its
// own), the facade starts one, which lives until the facade is unloaded or the process ends.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::ui {

// How long a call waits for the UI thread to take it up.
inline constexpr std::uint32_t kUiCallStartTimeoutMs = 10000;

// Whether the calling thread is the UI thread (the main thread while the process has none yet).
bool IsUiThread();

// Runs `call` on the UI thread and returns once it has run: at once on the UI thread itself (a
// wait there must keep its events running); from another thread it is queued for the UI thread,
// started first when the process has none. False, with nothing run, when there is no desktop for a
// thread the facade had to start, when the UI thread did not take the call up within
// `startTimeoutMs` (a program whose own UI thread is blocked; the call then never runs), or once
// the facade's thread has ended. `call` must not throw.
bool CallOnUiThread(const std::function<void()>& call, std::uint32_t startTimeoutMs = kUiCallStartTimeoutMs);

namespace detail {
// Ends the thread the facade started, with its application object, as at the end of the process
// (the test driver's end of a test run); false when the facade started none.
bool EndFacadeUiThread();
}  // namespace detail

}  // namespace platform::ui
