// Events, waits, spin locks, fast mutexes, delays and time of the driver API. Waits sleep on futex
// words, so a named event shared with user mode wakes kernel and user waiters alike.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/base/clock.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/object_slot.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/kernel_internal.h"

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;

constexpr ULONG kSignaled = syshost::kEventSignaled;
constexpr ULONG kGenerationStep = syshost::kEventGenerationStep;

bool IsNotification(const KEVENT* event) { return event->Type == NotificationEvent; }

// A wait's time-out in nanoseconds from now (relative, or absolute on the system time).
std::int64_t TimeoutNs(PLARGE_INTEGER timeout) {
    LONGLONG value = timeout->QuadPart;
    if (value <= 0) return (-value) * 100;
    LARGE_INTEGER system{};
    KeQuerySystemTime(&system);
    return value > system.QuadPart ? (value - system.QuadPart) * 100 : 0;
}

struct WaitEntry {
    PKEVENT event;
    ULONG generation;  // notification events: generation when the wait began
};

bool TryTake(WaitEntry& entry) {
    std::atomic<ULONG>& word = *entry.event->Word;
    ULONG value = word.load();
    if (IsNotification(entry.event)) return (value & kSignaled) || (value >> 1) != entry.generation;
    while (value & kSignaled)
        if (word.compare_exchange_weak(value, value & ~kSignaled)) return true;
    return false;
}

bool Available(const WaitEntry& entry) {
    ULONG value = entry.event->Word->load();
    return (value & kSignaled) || (IsNotification(entry.event) && (value >> 1) != entry.generation);
}

NTSTATUS Wait(std::vector<WaitEntry>& entries, bool all, PLARGE_INTEGER timeout) {
    // With a test clock installed a timed wait runs on that clock, as the user side's waits do: it
    // moves time on in steps, looking at the events between steps, instead of sleeping for real.
    platform::Clock& clock = platform::GetClock();
    const bool testClock = timeout != nullptr && !platform::UsesSystemClock();
    const std::int64_t timeoutNs = timeout == nullptr ? 0 : TimeoutNs(timeout);
    const std::uint64_t clockDeadlineUs = testClock ? clock.SteadyUs() + static_cast<std::uint64_t>(timeoutNs / 1000) : 0;
    std::int64_t deadline = timeout == nullptr ? syshost::kNoDeadline : syshost::MonotonicNowNs() + timeoutNs;
    for (auto& e : entries) e.generation = e.event->Word->load() >> 1;
    // A named event's word lies in an object table that user processes map, other users' among them
    // (read-only): a sleep on it is a slice at most, and wakes that change nothing are paced.
    bool shared = false;
    for (auto& e : entries) shared = shared || e.event->Word != &e.event->State;
    syshost::WakePacer& pacer = syshost::WakePacer::OfThisThread();
    // Beside each word the count of the wakes of those who may set a named event: one in a race this
    // wait lost is no empty wake. An event of the host's own has its word as its count (and ownWords
    // tells that no other process reaches it).
    std::vector<std::atomic<std::uint32_t>*> words, counts, sleepers;
    std::vector<std::uint32_t> expected, countsSeen(entries.size());
    std::uint64_t own = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KEVENT* event = entries[i].event;
        words.push_back(event->Word);
        counts.push_back(event->WakeCount != nullptr ? &event->WakeCount->count : event->Word);
        sleepers.push_back(event->WakeCount != nullptr ? &event->WakeCount->sleepers : nullptr);
        if (event->Word == &event->State && i < 64) own |= 1ull << i;
    }
    expected.resize(entries.size());
    for (;;) {
        for (std::size_t i = 0; i < entries.size(); ++i) countsSeen[i] = counts[i]->load();
        if (all) {
            bool every = true;
            for (auto& e : entries) every = every && Available(e);
            if (every) {
                for (auto& e : entries) TryTake(e);
                return STATUS_SUCCESS;
            }
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (TryTake(entries[i])) return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
        std::int64_t until = deadline;
        if (testClock) {
            std::uint64_t clockNow = clock.SteadyUs();
            if (clockNow >= clockDeadlineUs) return STATUS_TIMEOUT;
            std::uint64_t stepMs = std::clamp<std::uint64_t>((clockDeadlineUs - clockNow) / 64000, 1, 1000);
            clock.SleepMs(static_cast<std::uint32_t>(stepMs));
            until = syshost::MonotonicNowNs() + 200'000;
        } else if (syshost::MonotonicNowNs() >= deadline) {
            return STATUS_TIMEOUT;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].event->WaiterCount->fetch_add(1);
            expected[i] = words[i]->load();
            if (counts[i] == words[i]) countsSeen[i] = expected[i];
        }
        // Look again after announcing ourselves: a set in between is not missed.
        bool ready = false;
        for (auto& e : entries) ready = ready || Available(e);
        syshost::FutexResult slept = syshost::FutexResult::Woken;
        const syshost::WatchedWords watched{words.data(), expected.data(), counts.data(), countsSeen.data(),
                                            words.size(), 0, own, sleepers.data()};
        if (!ready) {
            kernel::HandDeferredWorkToWorkers();  // what this thread waits for may be among it
            if (shared) {
                slept = pacer.Sleep(watched, syshost::WakePacer::Slice(syshost::MonotonicNowNs(), until));
            } else {
                slept = syshost::FutexWaitAny(words.data(), expected.data(), words.size(), until);
            }
        }
        for (auto& e : entries) e.event->WaiterCount->fetch_sub(1);
        if (shared && !ready) pacer.After(slept, watched);
    }
}

}  // namespace

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->State.store(state ? kSignaled : 0);
    event->Waiters.store(0);
    event->Type = type;
    event->Word = &event->State;
    event->WaiterCount = &event->Waiters;
    event->WakeCount = nullptr;
    event->ReaderWakes = nullptr;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    (void)increment, (void)wait;
    std::atomic<ULONG>& word = *event->Word;
    ULONG value = word.load();
    LONG previous = static_cast<LONG>(value & kSignaled);
    if (IsNotification(event)) {
        while ((value & kSignaled) == 0 && !word.compare_exchange_weak(value, (value + kGenerationStep) | kSignaled)) {
        }
    } else {
        value = word.fetch_or(kSignaled);
        previous = static_cast<LONG>(value & kSignaled);
    }
    if (event->WaiterCount->load() != 0) {
        if (event->WakeCount != nullptr) {
            syshost::FutexWakeCounted(event->Word, *event->WakeCount, event->ReaderWakes);
        } else {
            syshost::FutexWakeAll(event->Word);
        }
    }
    return previous;
}

void KeClearEvent(PRKEVENT event) { event->Word->fetch_and(~kSignaled); }

LONG KeResetEvent(PRKEVENT event) { return static_cast<LONG>(event->Word->fetch_and(~kSignaled) & kSignaled); }

LONG KeReadStateEvent(PRKEVENT event) { return static_cast<LONG>(event->Word->load() & kSignaled); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    (void)reason, (void)mode, (void)alertable;
    std::vector<WaitEntry> entries{{static_cast<PKEVENT>(object), 0}};
    return Wait(entries, false, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PVOID waitBlocks) {
    (void)reason, (void)mode, (void)alertable, (void)waitBlocks;
    if (count == 0 || count > 64) return STATUS_INVALID_PARAMETER;
    std::vector<WaitEntry> entries;
    for (ULONG i = 0; i < count; ++i) entries.push_back({static_cast<PKEVENT>(objects[i]), 0});
    return Wait(entries, waitType == WaitAll, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    (void)mode, (void)alertable;
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    LONGLONG value = interval->QuadPart;
    if (value > 0) {
        LARGE_INTEGER now{};
        KeQuerySystemTime(&now);
        value = now.QuadPart - value;
    }
    LONGLONG ms = (-value + 9999) / 10000;
    kernel::HandDeferredWorkToWorkers();
    if (ms > 0) platform::GetClock().SleepMs(static_cast<std::uint32_t>(ms));
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
    // 100 ns units since 1601-01-01.
    constexpr LONGLONG kEpochDifference = 116444736000000000LL;
    auto since = platform::GetClock().Now().time_since_epoch();
    time->QuadPart = kEpochDifference + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// On the injectable clock, like the timed waits, so that a deadline a driver counts from it holds
// under a test clock too.
ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(platform::GetClock().SteadyUs() * 10); }

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    for (int spins = 0;; ++spins) {
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 && __atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) == 0)
            return;
        if (spins > 100) sched_yield();
    }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KeAcquireSpinLockAtDpcLevel(lock);
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    t_irql = newIrql;
    KeReleaseSpinLockFromDpcLevel(lock);
}

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
    mutex->Count.store(0);
    mutex->Owner = nullptr;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    ULONG expected = 0;
    return mutex->Count.compare_exchange_strong(expected, 1) ? TRUE : FALSE;
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    ULONG expected = 0;
    if (mutex->Count.compare_exchange_strong(expected, 1)) return;
    // Sleepers mark the word 2 so that the release knows to wake.
    kernel::HandDeferredWorkToWorkers();
    while (mutex->Count.exchange(2) != 0) syshost::FutexWait(&mutex->Count, 2, syshost::kNoDeadline);
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    if (mutex->Count.exchange(0) == 2) syshost::FutexWakeAll(&mutex->Count);
}
