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

FutexResult FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t deadlineNs) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadlineNs != kNoDeadline) {
        ts = ToTimespec(deadlineNs);
        timeout = &ts;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline; no private flag: the word is shared.
    long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
                        timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) return FutexResult::Timeout;
    return FutexResult::Woken;
}

FutexResult FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                         std::size_t count, std::int64_t deadlineNs, std::uint64_t privateWords) {
    if (count == 1) return FutexWait(words[0], expected[0], deadlineNs);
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
    return FutexWait(words[0], expected[0], slice) == FutexResult::Timeout && slice == deadlineNs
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

void WakePacer::After(FutexResult result, std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                      std::size_t count, std::int64_t until, bool byChanger) {
    bool changed = byChanger;
    for (std::size_t i = 0; i < count && !changed; ++i) changed = words[i]->load() != expected[i];
    if (changed) {
        idle_ = 0;
        return;
    }
    if (result == FutexResult::Timeout) return;
    if (++idle_ <= kFreeWakes) return;
    // 1, 2, 4 ... 256, 500 ms: under a storm of empty wakes a sleeper wakes some four times a second
    // (once from its pause, once by the next wake).
    const unsigned doubling = std::min(idle_ - kFreeWakes - 1, 9u);
    const std::int64_t now = MonotonicNowNs();
    const std::int64_t pause = std::min<std::int64_t>(std::min<std::int64_t>(1'000'000LL << doubling, kLongestPauseNs),
                                                      until - now);
    if (pause <= 0) return;
    const timespec end = ToTimespec(now + pause);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

}  // namespace syshost
