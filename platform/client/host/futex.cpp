#include "platform/client/host/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace syshost {
namespace {

struct WaitvEntry {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
constexpr std::uint32_t kFutex2Size32 = 0x02;
constexpr std::uint32_t kFutex2Private = FUTEX_PRIVATE_FLAG;

timespec ToTimespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

std::atomic<bool> g_noWaitv{false};

}  // namespace

std::int64_t MonotonicNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

FutexResult WaitOn(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t deadlineNs, bool own) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadlineNs != kNoDeadline) {
        ts = ToTimespec(deadlineNs);
        timeout = &ts;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline; the private flag only for a word of
    // this process's own memory.
    long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                        own ? FUTEX_WAIT_BITSET_PRIVATE : FUTEX_WAIT_BITSET, expected, timeout, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) return FutexResult::Timeout;
    return FutexResult::Woken;
}

}  // namespace

FutexResult FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t deadlineNs) {
    return WaitOn(word, expected, deadlineNs, false);
}

FutexResult FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                         std::size_t count, std::int64_t deadlineNs, std::uint64_t privateWords) {
    if (count == 1) return WaitOn(words[0], expected[0], deadlineNs, (privateWords & 1) != 0);
    if (!g_noWaitv.load(std::memory_order_relaxed)) {
        WaitvEntry entries[64];
        count = std::min<std::size_t>(count, 64);
        for (std::size_t i = 0; i < count; ++i)
            entries[i] = {expected[i], reinterpret_cast<std::uint64_t>(words[i]),
                          kFutex2Size32 | ((privateWords >> i) & 1 ? kFutex2Private : 0u), 0};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadlineNs != kNoDeadline) {
            ts = ToTimespec(deadlineNs);
            timeout = &ts;
        }
        long rc =
            ::syscall(SYS_futex_waitv, entries, static_cast<unsigned>(count), 0u, timeout, CLOCK_MONOTONIC);
        if (rc >= 0) return FutexResult::Woken;
        if (errno == ETIMEDOUT) return FutexResult::Timeout;
        if (errno != ENOSYS) return FutexResult::Woken;
        g_noWaitv.store(true, std::memory_order_relaxed);
    }
    // Kernels without futex_waitv: look again every millisecond.
    for (std::size_t i = 0; i < count; ++i)
        if (words[i]->load() != expected[i]) return FutexResult::Woken;
    std::int64_t now = MonotonicNowNs();
    if (now >= deadlineNs) return FutexResult::Timeout;
    std::int64_t slice = std::min<std::int64_t>(deadlineNs, now + 1000000);
    return WaitOn(words[0], expected[0], slice, (privateWords & 1) != 0) == FutexResult::Timeout && slice == deadlineNs
               ? FutexResult::Timeout
               : FutexResult::Woken;
}

bool FutexWaitvWorks() { return !g_noWaitv.load(std::memory_order_relaxed); }

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWakeAllPrivate(std::atomic<std::uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWakeCounted(std::atomic<std::uint32_t>* word, WakeCount& wakes, std::atomic<std::uint32_t>* readers) {
    // The count before its sleepers are looked at: a sleeper that raised the sleeper count after that
    // look finds the count (or the word) moved when it looks again before it sleeps. Only sleepers
    // who may only read the object sleep on its word or on `readers`.
    wakes.count.fetch_add(1);
    if (readers != nullptr) {
        readers->fetch_add(1);
        FutexWakeAll(word);
        FutexWakeAll(readers);
    }
    if (wakes.sleepers.load() != 0) FutexWakeAll(&wakes.count);
}

WakePacer& WakePacer::OfThisThread() {
    thread_local WakePacer pacer;
    return pacer;
}

FutexResult WakePacer::Sleep(const WatchedWords& watched, std::int64_t until) {
    const std::int64_t now = MonotonicNowNs();
    const bool pause = pauseEnd_ > now;
    const bool paced = !pause && Paced();
    last_ = pause ? On::Pause : paced ? On::Counts : On::Words;
    // What this sleep is on. A count with a sleeper count beside it (WakeCount) is reached by those
    // who may change its object only: the sleep is always on it, never on the word, so that nobody
    // else wakes or moves the sleeper. A word no other process reaches, as it is. Another word: on
    // the word; paced, on its count; in a pause, on nothing (only what no other process reaches, or
    // the pause's end, ends a pause).
    std::atomic<std::uint32_t>* on[64];
    std::uint32_t expected[64];
    std::uint64_t privateOn = 0;
    std::size_t n = 0;
    bool counted = false;
    for (std::size_t i = 0; i < watched.count && n < 64; ++i) {
        if (watched.sleepers != nullptr && watched.sleepers[i] != nullptr) {
            counted = true;
            on[n] = watched.counts[i];
            expected[n++] = watched.countsSeen[i];
        } else if (((watched.ownWords | watched.privateWords) >> i & 1) != 0) {
            if (watched.privateWords >> i & 1) privateOn |= 1ull << n;
            on[n] = watched.words[i];
            expected[n++] = watched.seen[i];
        } else if (paced) {
            on[n] = watched.counts[i];
            expected[n++] = watched.countsSeen[i];
        } else if (!pause) {
            on[n] = watched.words[i];
            expected[n++] = watched.seen[i];
        }
    }
    const std::int64_t end = pause ? std::min(pauseEnd_, until) : until;
    if (n == 0) {
        const timespec ts = ToTimespec(end);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        return FutexResult::Timeout;
    }
    if (!counted && !paced) return FutexWaitAny(on, expected, n, end, privateOn);
    // Counted beside the counts first, then the words and counts looked at again: a change whose
    // maker found no sleeper counted (and so did not wake the count) came before, and shows now.
    const auto raise = [&](std::uint32_t by) {
        if (watched.sleepers == nullptr) return;
        for (std::size_t i = 0; i < watched.count; ++i)
            if (watched.sleepers[i] != nullptr) watched.sleepers[i]->fetch_add(by);
    };
    raise(1);
    bool moved = false;
    for (std::size_t i = 0; i < watched.count && !moved; ++i)
        moved = watched.words[i]->load() != watched.seen[i] || watched.counts[i]->load() != watched.countsSeen[i];
    const FutexResult result = moved ? FutexResult::Woken : FutexWaitAny(on, expected, n, end, privateOn);
    raise(~0u);
    return result;
}

void WakePacer::After(FutexResult result, const WatchedWords& watched) {
    bool changed = false;
    for (std::size_t i = 0; i < watched.count && !changed; ++i)
        changed = watched.words[i]->load() != watched.seen[i] || watched.counts[i]->load() != watched.countsSeen[i];
    if (changed) {
        idle_ = 0;
        countWakes_ = 0;
        pauseEnd_ = 0;
        return;
    }
    if (result == FutexResult::Timeout) return;
    switch (last_) {
        case On::Words:
            if (idle_ <= kFreeWakes) ++idle_;
            return;
        case On::Counts: {
            // 1, 2, 4 ... 256, 500 ms: one who wakes the counts as well costs a sleeper some four wake-ups a
            // second (one from each pause, one by his next wake), and a change waits for a pause at most.
            const unsigned doubling = std::min(countWakes_, 9u);
            if (countWakes_ <= 9) ++countWakes_;
            pauseEnd_ = MonotonicNowNs() + std::min<std::int64_t>(1'000'000LL << doubling, kLongestPauseNs);
            return;
        }
        case On::Pause:
            return;  // a word of this process's own, woken without a change
    }
}

}  // namespace syshost
