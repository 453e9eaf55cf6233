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

// Sleeps while every words[i] == expected[i], until one is woken or the deadline (count <= 64). Bit i
// of `privateWords` marks words[i] as a word of this process's own memory that no other process can
// reach (woken with FutexWakeAllPrivate); word 0 is never one.
FutexResult FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                         std::size_t count, std::int64_t deadlineNs, std::uint64_t privateWords = 0);

// Wakes every sleeper on the word.
void FutexWakeAll(std::atomic<std::uint32_t>* word);
// Wakes every sleeper of this process on a word of its own memory.
void FutexWakeAllPrivate(std::atomic<std::uint32_t>* word);
// Whether FutexWaitAny sleeps on several words at once (false once the kernel refused futex_waitv: it
// then looks at them every millisecond).
bool FutexWaitvWorks();

// A sleep on a word that other users' processes reach as well (they map its table, if only for
// reading) can be ended by any of them, and moved: a requeue needs only read access, and a sleeper
// moved onto another process's word never hears the wake meant for it. So such a sleep lasts at most
// kSleepSliceNs before its caller looks at its objects again, whatever wakes or moves it; and the
// wakes that changed none of its words and that none who may change its objects made, beyond a few
// in a row, are paced: a process waking them without end costs each sleeper a few wake-ups a second
// (a real change still ends the wait within a pause).
inline constexpr std::int64_t kSleepSliceNs = 1'000'000'000;

class WakePacer {
public:
    static constexpr unsigned kFreeWakes = 16;
    static constexpr std::int64_t kLongestPauseNs = 500'000'000;

    // The end of the next sleep: `until`, at most a slice after `now`.
    static std::int64_t Slice(std::int64_t now, std::int64_t until) {
        return until - now > kSleepSliceNs ? now + kSleepSliceNs : until;
    }
    // After a sleep that ended `result`: a wake that changed none of the words it slept on, and that
    // none who may change its objects made (`byChanger`: their wake count moved meanwhile), counts;
    // beyond kFreeWakes in a row the caller pauses (never past `until`) before it sleeps again, the
    // pause doubling from 1 ms to kLongestPauseNs. A sleep that ran to its end is no wake: it neither
    // counts nor ends the pacing, which only a change or a changer's wake does.
    void After(FutexResult result, std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
               std::size_t count, std::int64_t until, bool byChanger = false);

private:
    unsigned idle_ = 0;
};

}  // namespace syshost
