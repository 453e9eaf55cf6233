// Waiting for one or several objects: events and mutexes sleep on their shared futex words (several
// at once with futex_waitv); objects of this process only (processes) are polled by descriptor. A
// wait on shared objects fails with ERROR_INVALID_HANDLE as soon as their host has died. A wait that
// ends first takes the device completions whose events the host set (device_completions.h). Other
// users' processes may map the words of objects open to every user: nothing they do with them keeps a
// wait asleep beyond a slice, nor wakes it without bound.
#include <poll.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_completions.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/thread_owner.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/synch.h"

namespace platform::client {
namespace {

using syshost::ObjectSlot;

using syshost::Take;

struct Waitable {
    ObjectSlot* slot = nullptr;  // shared objects
    HandleType type = HandleType::None;
    bool manual = false;
    bool throughHost = false;             // its table may only be read here: the host takes it
    HANDLE handle = nullptr;
    std::uint32_t generation = 0;         // manual-reset events: generation when the wait began
    std::shared_ptr<HandleObject> local;  // objects of this process
};

// Room for up to MAXIMUM_WAIT_OBJECTS waitables on the stack, of which the first `count` live.
class WaitableSet {
public:
    explicit WaitableSet(std::size_t count) : count_(count) {
        std::uninitialized_default_construct_n(reinterpret_cast<Waitable*>(storage_), count_);
    }
    ~WaitableSet() { std::destroy_n(First(), count_); }
    WaitableSet(const WaitableSet&) = delete;
    WaitableSet& operator=(const WaitableSet&) = delete;

    std::span<Waitable> Objects() { return {First(), count_}; }

private:
    Waitable* First() { return std::launder(reinterpret_cast<Waitable*>(storage_)); }

    alignas(Waitable) unsigned char storage_[sizeof(Waitable) * MAXIMUM_WAIT_OBJECTS];
    std::size_t count_;
};

// Fills in the shared event or mutex of a descriptor; false when its table is not mapped here.
bool BindShared(Waitable& w, const SyncDescriptor& sync, HANDLE handle) {
    w.slot = SlotAt(sync.table, sync.slot);
    if (w.slot == nullptr) return false;
    w.type = sync.type;
    w.handle = handle;
    w.throughHost = (TableFlags(sync.table) & syshost::kTableReadOnly) != 0;
    w.manual = syshost::IsManualEvent(*w.slot);
    if (w.manual) w.generation = w.slot->word.load() >> 1;
    return true;
}

// Whether the object could be taken now, without taking it.
bool Available(const Waitable& w, std::uint32_t me) {
    if (w.local) return w.local->Signaled();
    std::uint32_t value = w.slot->word.load();
    if (w.type == HandleType::Event)
        return (value & syshost::kEventSignaled) || (w.manual && (value >> 1) != w.generation);
    return value == 0 || value == syshost::kMutexAbandoned || value == me;
}

// The mutex of a table this process may write, for `me`: atomics on its slot alone.
inline Take TakeMutex(ObjectSlot& slot, std::uint32_t me) {
    const bool again = slot.word.load(std::memory_order_relaxed) == me;  // held already: only the count grows
    const Take take = syshost::TakeSlot(slot, me);
    if (!again && (take == Take::Yes || take == Take::Abandoned)) NoteMutexAcquired();
    return take;
}

Take TryTake(Waitable& w, std::uint32_t me) {
    if (w.local) return w.local->Signaled() ? Take::Yes : Take::No;
    if (w.manual) return Available(w, me) ? Take::Yes : Take::No;
    const bool mutex = w.type == HandleType::Mutex;
    if (!w.throughHost) return mutex ? TakeMutex(*w.slot, me) : syshost::TakeSlot(*w.slot, 0);
    if (!Available(w, me)) return Take::No;  // no round trip for what plainly cannot be taken
    const bool again = mutex && w.slot->word.load() == me;
    const Take take = ChangeSlotThroughHost(w.handle, syshost::SlotOp::Take, mutex ? me : 0);
    if (mutex && !again && (take == Take::Yes || take == Take::Abandoned)) NoteMutexAcquired();
    return take;
}

// Gives back what a wait for all took before it found one object gone.
void Untake(Waitable& w, std::uint32_t me) {
    if (w.local || w.manual) return;
    const bool mutex = w.type == HandleType::Mutex;
    bool freed = !mutex;
    if (w.throughHost) {
        if (mutex) freed = w.slot->recursion.load() <= 1;
        ChangeSlotThroughHost(w.handle, syshost::SlotOp::Untake, mutex ? me : 0);
    } else if (mutex) {
        syshost::ReleaseMutexSlot(*w.slot, me, freed);
    } else {
        w.slot->word.fetch_or(syshost::kEventSignaled);
    }
    if (mutex && freed) NoteMutexReleased();
    if (!w.throughHost) syshost::WakeSlot(*w.slot);
}

// One attempt: the result of the wait, or WAIT_TIMEOUT when nothing can be taken yet.
DWORD Attempt(std::span<Waitable> objects, bool waitAll, std::uint32_t me) {
    if (!waitAll) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            Take take = TryTake(objects[i], me);
            if (take == Take::Yes) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            if (take == Take::Abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
            if (take == Take::Failed) return WAIT_FAILED;
        }
        return WAIT_TIMEOUT;
    }
    for (const auto& w : objects)
        if (!Available(w, me)) return WAIT_TIMEOUT;
    DWORD abandoned = WAIT_TIMEOUT;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        Take take = TryTake(objects[i], me);
        if (take == Take::No || take == Take::Failed) {
            while (i-- > 0) Untake(objects[i], me);
            return take == Take::No ? WAIT_TIMEOUT : WAIT_FAILED;
        }
        if (take == Take::Abandoned && abandoned == WAIT_TIMEOUT)
            abandoned = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    }
    return abandoned == WAIT_TIMEOUT ? WAIT_OBJECT_0 : abandoned;
}

DWORD Failed(DWORD error) {
    SetLastError(error);
    return WAIT_FAILED;
}

DWORD WaitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Failed(ERROR_INVALID_PARAMETER);
    // At most 64 objects: kept on the stack, no allocation on the way to sleep, and only the `count`
    // used are made and destroyed (not 64 on every wait).
    WaitableSet set(count);
    std::span<Waitable> objects = set.Objects();
    const std::uint64_t generation = HostGeneration();
    bool anyLocal = false;
    bool anyMutex = false;
    bool anyEvent = false;
    for (DWORD i = 0; i < count; ++i) {
        SyncDescriptor sync = HandleTable::Instance().Sync(handles[i]);
        Waitable& w = objects[i];
        if (sync.type == HandleType::Event || sync.type == HandleType::Mutex) {
            if (!sync.maySynchronize) return Failed(ERROR_ACCESS_DENIED);
            if (!BindShared(w, sync, handles[i])) return Failed(ERROR_INVALID_HANDLE);
            anyMutex |= sync.type == HandleType::Mutex;
            anyEvent |= sync.type == HandleType::Event;
        } else {
            w.local = HandleTable::Instance().Get(handles[i]);
            if (!w.local || w.local->WaitFd() < 0) return Failed(ERROR_INVALID_HANDLE);
            anyLocal = true;
        }
    }
    // Waiting for all of the same object twice can never be met as Windows counts it: refused.
    if (waitAll)
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = 0; j < i; ++j)
                if (objects[i].local ? objects[i].local == objects[j].local
                                     : objects[i].slot == objects[j].slot)
                    return Failed(ERROR_INVALID_PARAMETER);
    std::uint32_t me = 0;
    if (anyMutex) {
        me = CurrentOwnerWord();
        if (me == 0) return Failed(ERROR_NO_SYSTEM_RESOURCES);
    }

    // With a test clock installed the wait runs on that clock: it moves time on in steps, looking at
    // the objects between steps, instead of sleeping for real. One reading of the time serves the
    // deadline, the host check and the first pass, so a wait reads the clock once before its first
    // sleep (an INFINITE one reads no test clock at all).
    const std::int64_t start = syshost::MonotonicNowNs();
    Clock& clock = GetClock();
    const bool testClock = milliseconds != INFINITE && !UsesSystemClock();
    const std::uint64_t clockDeadline = testClock ? clock.SteadyMs() + milliseconds : 0;
    const std::int64_t deadline = milliseconds == INFINITE
                                      ? syshost::kNoDeadline
                                      : start + static_cast<std::int64_t>(milliseconds) * 1'000'000;

    // The objects' words. A wait that outlasts its first kHostCheckNs adds the word of the host's end,
    // which is this process's own (HostEndWord): from then on it learns of the host's end at once and
    // looks at the host itself only once a slice. The first sleep leaves it out (one word sleeps
    // cheaper, and most waits end within it) and looks at the host at its end, as every sleep of a
    // wait without that word does. Other users' processes reach the objects' words too: every sleep
    // on them is a slice at most, and wakes that change nothing are paced (WakePacer).
    std::array<std::atomic<std::uint32_t>*, MAXIMUM_WAIT_OBJECTS + 1> wordStorage;
    std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS + 1> seenStorage;
    std::array<std::atomic<std::uint32_t>*, MAXIMUM_WAIT_OBJECTS + 1> countStorage;
    std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS + 1> countSeenStorage;
    std::array<std::atomic<std::uint32_t>*, MAXIMUM_WAIT_OBJECTS + 1> sleeperStorage{};
    std::size_t objectWords = 0;
    for (auto& w : objects)
        if (!w.local) {
            // Who may only read the table sleeps paced on the count in it; who may write it, on the
            // count only the writers reach.
            if (w.throughHost) {
                countStorage[objectWords] = &w.slot->readerWakes;
            } else {
                syshost::WakeCount& wakes = syshost::WakesOf(*w.slot).wakes;
                countStorage[objectWords] = &wakes.count;
                sleeperStorage[objectWords] = &wakes.sleepers;
            }
            wordStorage[objectWords++] = &w.slot->word;
        }
    const bool mayJoinEnd = objectWords > 0 && objectWords < MAXIMUM_WAIT_OBJECTS && syshost::FutexWaitvWorks();
    std::atomic<std::uint32_t>* hostEnd = nullptr;
    std::size_t watchedWords = objectWords;
    syshost::WakePacer& pacer = syshost::WakePacer::OfThisThread();
    std::int64_t nextHostCheck = start + kHostCheckNs;
    bool firstPass = true;
    for (;;) {
        // The wake counts before the words: a change made after the words were read counts itself (a
        // wake of one who may change the objects, in a race this wait lost, is no empty wake).
        for (std::size_t i = 0; i < objectWords; ++i) countSeenStorage[i] = countStorage[i]->load();
        for (std::size_t i = 0; i < watchedWords; ++i) seenStorage[i] = wordStorage[i]->load();
        if (hostEnd != nullptr) countSeenStorage[objectWords] = seenStorage[objectWords];
        DWORD result = Attempt(objects, waitAll, me);
        if (result != WAIT_TIMEOUT) {
            // An event the host may have set for a device completion: the completion is taken first.
            if (result < WAIT_OBJECT_0 + objects.size()) {
                if (waitAll) {
                    if (anyEvent) TakeDirectCompletions();
                } else if (const Waitable& w = objects[result - WAIT_OBJECT_0]; w.type == HandleType::Event) {
                    TakeDirectCompletionsOf(w.slot);
                }
            }
            return result;
        }

        std::int64_t now = firstPass ? start : syshost::MonotonicNowNs();
        firstPass = false;
        std::int64_t until = deadline;
        if (testClock) {
            std::uint64_t clockNow = clock.SteadyMs();
            if (clockNow >= clockDeadline) return WAIT_TIMEOUT;
            std::uint64_t step = std::clamp<std::uint64_t>((clockDeadline - clockNow) / 64, 1, 1000);
            clock.SleepMs(static_cast<std::uint32_t>(step));
            until = now + 200'000;
        } else if (now >= deadline) {
            return WAIT_TIMEOUT;
        }
        if (anyLocal) until = std::min(until, now + 10'000'000);
        // A host that dies sets nothing: the word of its end tells, or the sleep is cut into slices
        // that look whether it still lives.
        if (objectWords > 0 && now >= nextHostCheck) {
            if (HostLost(generation)) return Failed(ERROR_INVALID_HANDLE);
            if (hostEnd == nullptr && mayJoinEnd && (hostEnd = HostEndWord(generation)) != nullptr) {
                // Its own count: only this process reaches it.
                wordStorage[objectWords] = countStorage[objectWords] = hostEnd;
                seenStorage[objectWords] = countSeenStorage[objectWords] = hostEnd->load();
                watchedWords = objectWords + 1;
            }
            nextHostCheck = now + (hostEnd != nullptr ? syshost::kSleepSliceNs : kHostCheckNs);
        }
        if (hostEnd != nullptr) {
            // The connection was let go of (the host's end, or this process's own) since the word was read.
            if (HostGeneration() != generation) return Failed(ERROR_INVALID_HANDLE);
        } else if (objectWords > 0) {
            until = std::min(until, nextHostCheck);
        }

        if (objectWords == 0) {
            // Only local objects: poll the one descriptor, or look again after the slice.
            int ms =
                until == syshost::kNoDeadline ? -1 : static_cast<int>((until - now + 999'999) / 1'000'000);
            if (objects.size() == 1) {
                pollfd pfd{objects[0].local->WaitFd(), POLLIN, 0};
                ::poll(&pfd, 1, ms);
            } else {
                ::poll(nullptr, 0, std::min(ms, 10));
            }
            continue;
        }
        // A sleeper for all of several objects may be unable to take a pulse: counted apart. Sleepers
        // on a table they may only read are not counted: whoever changes it always wakes.
        const std::uint32_t sleeper = waitAll && count > 1 ? syshost::kWaitAllSleeper : syshost::kSleeper;
        for (auto& w : objects)
            if (!w.local && !w.throughHost) w.slot->waiters.fetch_add(sleeper);
        until = syshost::WakePacer::Slice(now, until);
        const std::uint64_t endBit = hostEnd != nullptr ? 1ull << objectWords : 0;
        const syshost::WatchedWords watched{wordStorage.data(), seenStorage.data(), countStorage.data(),
                                            countSeenStorage.data(), watchedWords, endBit, endBit,
                                            sleeperStorage.data()};
        const syshost::FutexResult slept = pacer.Sleep(watched, until);
        for (auto& w : objects)
            if (!w.local && !w.throughHost) w.slot->waiters.fetch_sub(sleeper);
        pacer.After(slept, watched);
    }
}

// One object: an event (or a mutex of a table this process may only read) that can be taken at once,
// else the whole wait. Out of the inline way of WaitForSingleObject, as is the room it needs.
[[gnu::noinline]] DWORD WaitOne(HANDLE handle, SyncDescriptor sync, DWORD milliseconds) {
    if ((sync.type == HandleType::Event || sync.type == HandleType::Mutex) && sync.maySynchronize) {
        Waitable w;
        if (BindShared(w, sync, handle)) {
            std::uint32_t me = sync.type == HandleType::Mutex ? CurrentOwnerWord() : 0;
            if (sync.type == HandleType::Event || me != 0) {
                Take take = TryTake(w, me);
                if (take == Take::Yes) {
                    if (sync.type == HandleType::Event) TakeDirectCompletionsOf(w.slot);
                    return WAIT_OBJECT_0;
                }
                if (take == Take::Abandoned) return WAIT_ABANDONED_0;
                if (take == Take::Failed) return WAIT_FAILED;
                if (milliseconds == 0) return WAIT_TIMEOUT;
            }
        }
    }
    return WaitObjects(1, &handle, false, milliseconds);
}

}  // namespace
}  // namespace platform::client

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using namespace platform::client;
    // The common case first, without a call: a mutex of a table this process may write, free or held
    // by this thread already, is taken with atomics on its slot.
    const SyncDescriptor sync = HandleTable::Instance().Sync(handle);
    if (sync.type == HandleType::Mutex && sync.maySynchronize) {
        ObjectSlot* slot = SlotAt(sync.table, sync.slot);
        const std::uint32_t me = CurrentOwnerWord();
        if (slot != nullptr && me != 0 && (TableFlags(sync.table) & syshost::kTableReadOnly) == 0) {
            const Take take = TakeMutex(*slot, me);
            if (take == Take::Yes) return WAIT_OBJECT_0;
            if (take == Take::Abandoned) return WAIT_ABANDONED_0;
            if (take == Take::No && milliseconds == 0) return WAIT_TIMEOUT;
        }
    }
    return WaitOne(handle, sync, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return platform::client::WaitObjects(count, handles, waitAll != FALSE, milliseconds);
}
