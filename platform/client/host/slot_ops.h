// The state changes of events and mutexes on their shared slots, the same whether a client makes
// them in a table it may write or the host makes them for a client that may only read the table.
// Waking sleepers is left to the caller (it knows whether sleepers are counted).
#pragma once

#include <cstdint>

#include "platform/client/host/futex.h"
#include "platform/client/host/object_slot.h"

namespace syshost {

// What a state change asks of the host for a process that may only read the object's table.
enum class SlotOp : std::uint32_t {
    SetEvent = 1,
    ResetEvent = 2,
    PulseEvent = 3,
    Take = 4,          // an auto-reset event's signal, or the mutex for the owner word
    Untake = 5,        // gives back what a wait for all took
    ReleaseMutex = 6,  // the owner word's release
    AbandonOwner = 7,  // every mutex the owner word (an ending thread) holds
};

// Flags of a table in a slot reply.
inline constexpr std::uint32_t kTableSent = 1;       // the table's descriptor comes with the reply
inline constexpr std::uint32_t kTableReadOnly = 2;   // the process may only read it: changes go through the host
inline constexpr std::uint32_t kTableUncounted = 4;  // sleepers that may only read are not counted: always wake

enum class Take : std::uint32_t { No = 0, Yes = 1, Abandoned = 2, Failed = 3 };

// Whether a change must wake the slot's sleepers: when any is counted, and always when sleepers that
// may only read the table (and so cannot count themselves) may be among them.
inline bool MustWake(const ObjectSlot& slot, bool uncountedSleepers) {
    return uncountedSleepers || slot.waiters.load() != 0;
}

// Wakes every sleeper on the slot (on its word, or paced on a wake count), counted as a wake of
// someone who may change it. Only by one who maps the table's wakes (SlotWakes).
inline void WakeSlot(ObjectSlot& slot) {
    SlotWakes& wakes = WakesOf(slot);
    FutexWakeCounted(&slot.word, wakes.wakes,
                     wakes.readers.load(std::memory_order_relaxed) != 0 ? &slot.readerWakes : nullptr);
}

inline void SetEventSlot(ObjectSlot& slot) {
    if (IsManualEvent(slot)) {
        std::uint32_t word = slot.word.load();
        while ((word & kEventSignaled) == 0 &&
               !slot.word.compare_exchange_weak(word, (word + kEventGenerationStep) | kEventSignaled)) {
        }
    } else {
        slot.word.fetch_or(kEventSignaled);
    }
}

inline void ResetEventSlot(ObjectSlot& slot) { slot.word.fetch_and(~kEventSignaled); }

// A new generation without the signalled bit for a manual-reset event: whoever waited is released,
// nobody later. An auto-reset event is signalled only when a counted sleeper for it alone (or for any
// of several) can take it: sleepers for all of several objects could not take it now, and a signal
// nobody takes must not stay. True when sleepers are to be woken.
inline bool PulseEventSlot(ObjectSlot& slot) {
    if (IsManualEvent(slot)) {
        std::uint32_t word = slot.word.load();
        while (!slot.word.compare_exchange_weak(word, (word + kEventGenerationStep) & ~kEventSignaled)) {
        }
        return true;
    }
    const std::uint32_t waiters = slot.waiters.load();
    const std::uint32_t all = waiters >> 16, any = (waiters & kSleeperMask) - all;
    if (any == 0) return false;
    slot.word.fetch_or(kEventSignaled);
    return true;
}

// Takes an auto-reset event's signal or the mutex for `me` (a manual-reset event is not taken).
inline Take TakeSlot(ObjectSlot& slot, std::uint32_t me) {
    std::atomic<std::uint32_t>& word = slot.word;
    const auto kind = static_cast<SlotKind>(slot.kind.load(std::memory_order_relaxed));
    std::uint32_t value = word.load();
    if (kind == SlotKind::AutoEvent) {
        while (value & kEventSignaled)
            if (word.compare_exchange_weak(value, value & ~kEventSignaled)) return Take::Yes;
        return Take::No;
    }
    if (kind != SlotKind::Mutex) return Take::No;
    if (value == me) {
        slot.recursion.fetch_add(1, std::memory_order_relaxed);
        return Take::Yes;
    }
    if ((value == 0 || value == kMutexAbandoned) && word.compare_exchange_strong(value, me)) {
        slot.recursion.store(1, std::memory_order_relaxed);
        return value == 0 ? Take::Yes : Take::Abandoned;
    }
    return Take::No;
}

// One release of the mutex by `me`; false when `me` does not own it. `freed` tells whether it is free
// now (sleepers to wake).
inline bool ReleaseMutexSlot(ObjectSlot& slot, std::uint32_t me, bool& freed) {
    freed = false;
    if (me == 0 || slot.word.load(std::memory_order_relaxed) != me) return false;
    std::uint32_t count = slot.recursion.load(std::memory_order_relaxed);
    if (count > 1) {
        slot.recursion.store(count - 1, std::memory_order_relaxed);
        return true;
    }
    slot.recursion.store(0, std::memory_order_relaxed);
    slot.word.store(0);
    freed = true;
    return true;
}

}  // namespace syshost
