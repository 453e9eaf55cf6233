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
// reach (woken with FutexWakeAllPrivate).
FutexResult FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                         std::size_t count, std::int64_t deadlineNs, std::uint64_t privateWords = 0);

// Wakes every sleeper on the word.
void FutexWakeAll(std::atomic<std::uint32_t>* word);
// Wakes every sleeper of this process on a word of its own memory.
void FutexWakeAllPrivate(std::atomic<std::uint32_t>* word);
// Whether FutexWaitAny sleeps on several words at once (false once the kernel refused futex_waitv: it
// then looks at them every millisecond).
bool FutexWaitvWorks();

// The count of the wakes of those who may change an object, and how many paced sleepers sleep on it
// (see WakePacer). It lies where only they reach it: another process that may only read the object
// can neither move the count nor wake its sleepers.
struct WakeCount {
    std::atomic<std::uint32_t> count;
    std::atomic<std::uint32_t> sleepers;
};

// The wake of one who may change the object, after a change of its `word`: counts it in `wakes` and
// wakes the sleepers on that count when any is counted there (every sleeper who may change the
// object sleeps there, never on the word). `readers`, where sleepers who may only read the object
// may be: counts it there as well and wakes the word and that count (on which such sleepers sleep
// when paced).
void FutexWakeCounted(std::atomic<std::uint32_t>* word, WakeCount& wakes, std::atomic<std::uint32_t>* readers);

// A sleep on a word that other users' processes reach as well (they map its table, if only for
// reading) can be ended by any of them, and moved: a requeue needs only read access, and a sleeper
// moved onto another process's word never hears the wake meant for it. So such a sleep lasts at most
// kSleepSliceNs before its caller looks at its objects again, whatever wakes or moves it; and the
// wakes that changed none of its words and that none who may change its objects made, beyond a few
// in a row, are paced (WakePacer): a process waking them without end costs each sleeper a few
// wake-ups a second, and a real change still ends the wait at once.
inline constexpr std::int64_t kSleepSliceNs = 1'000'000'000;

// What one sleep of a wait watches: the words of its objects and, beside each, the count of the wakes
// of those who may change that object (FutexWakeCounted). A word that no other process reaches (the
// host's end) stands in both lists, as its own count. The values were read before the wait last
// looked at its objects, the counts first. `sleepers[i]`, where not null, is the sleeper count beside
// counts[i] (a WakeCount, reached only by those who may change the object): the sleep is then on that
// count, whatever the pacing, counted there so that a change wakes it.
struct WatchedWords {
    std::atomic<std::uint32_t>* const* words;
    const std::uint32_t* seen;
    std::atomic<std::uint32_t>* const* counts;
    const std::uint32_t* countsSeen;
    std::size_t count;
    std::uint64_t privateWords = 0;  // as FutexWaitAny's: bit i, words[i] is of this process's own memory
    std::uint64_t ownWords = 0;      // bit i: no other process reaches words[i] (a private word is one)
    std::atomic<std::uint32_t>* const* sleepers = nullptr;  // null: no sleeper counts at all
};

// The pacing of a thread's sleeps, kept across its waits. A sleeper sleeps on its objects' words
// until kFreeWakes wakes in a row changed none of its words and came from none who may change its
// objects (their wake counts stood still): another user's process that may only read the table, or
// nobody, made them. From then on it sleeps on the wake counts instead, which every change wakes and
// such a process cannot move, so that his wakes of the words no longer reach it. (A sleeper that may
// change its objects sleeps on counts that such a process cannot even reach, WakeCount, from the
// start: nothing but a change wakes or moves it, and it is never paced.) A paced sleeper that may
// only read an object sleeps on the count it can read, which others who may only read reach too:
// should that count be woken without moving, the thread
// pauses on the words that only its own process reaches, the pauses doubling from 1 ms to
// kLongestPauseNs, before it sleeps on the counts again. Only a change ends the pacing (the thread's
// wait then is met, or it looks again at once).
class WakePacer {
public:
    static constexpr unsigned kFreeWakes = 16;
    static constexpr std::int64_t kLongestPauseNs = 500'000'000;

    // This thread's.
    static WakePacer& OfThisThread();

    // The end of the next sleep: `until`, at most a slice after `now`.
    static std::int64_t Slice(std::int64_t now, std::int64_t until) {
        return until - now > kSleepSliceNs ? now + kSleepSliceNs : until;
    }
    // One sleep, until `until` at most, as the pacing stands: on the words, on the counts, or a pause.
    FutexResult Sleep(const WatchedWords& watched, std::int64_t until);
    // After that sleep ended `result`: a change (of a word or a count) ends the pacing; a wake that
    // changed nothing counts; a sleep that ran to its end is no wake and changes nothing.
    void After(FutexResult result, const WatchedWords& watched);

    // Whether the next sleep is on the counts rather than on the words (for tests).
    bool Paced() const { return idle_ > kFreeWakes; }

private:
    enum class On { Words, Counts, Pause };
    unsigned idle_ = 0;         // empty wakes of the words in a row
    unsigned countWakes_ = 0;   // empty wakes of the counts in a row
    std::int64_t pauseEnd_ = 0;
    On last_ = On::Words;
};

}  // namespace syshost
