// Futex waits and wakes on words in memory shared between processes. Deadlines are absolute
// CLOCK_MONOTONIC times in nanoseconds; kNoDeadline waits for ever. Not a lock: the callers build
// events and mutexes on top.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace syshost {

inline constexpr std::int64_t kNoDeadline = INT64_MAX;

std::int64_t MonotonicNowNs();

enum class FutexResult { Woken, Timeout };

// Sleeps while *word == expected (returns at once when it differs), until woken or the deadline.
FutexResult FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t deadlineNs);

// Sleeps while every words[i] == expected[i], until one is woken or the deadline (count <= 64).
FutexResult FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                         std::size_t count, std::int64_t deadlineNs);

// Wakes every sleeper on the word.
void FutexWakeAll(std::atomic<std::uint32_t>* word);
// Whether FutexWaitAny sleeps on several words at once (false once the kernel refused futex_waitv: it
// then looks at them every millisecond).
bool FutexWaitvWorks();

}  // namespace syshost
