// The shared object table: the state of events, mutexes and pipe instances, kept in memory that the
// system host and its client processes map together, so that setting, waiting and locking never
// cross a socket. The host owns names, lifetime and mutex abandonment; the clients only change the
// state word of objects they hold a handle to. This is the layout and the word encodings, not the
// logic that uses them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/client/host/futex.h"

namespace syshost {

enum class SlotKind : std::uint32_t {
    Free = 0,
    ManualEvent = 1,
    AutoEvent = 2,
    Mutex = 3,
    PipeInstance = 4,
};

// One object. `word` is the futex word that waiters sleep on; `waiters` counts sleepers so that a
// change wakes only when someone sleeps: all of them in the low 16 bits, and those that wait for all
// of several objects also in the high 16 bits (kWaitAllSleeper), so that both are read at once.
// A wake that moved neither the word nor the wake count of those who may change the slot (SlotWakes)
// was made by someone who may only read the table, or by nobody, and such wakes are paced (WakePacer:
// the sleeper then sleeps on the count, which only a change moves). `readerWakes` is that count for
// sleepers who may only read the table (a table open to every user): it lies in the table, where
// everyone who reads it reaches it, and whoever changes such a slot always counts and wakes it.
struct alignas(64) ObjectSlot {
    std::atomic<std::uint32_t> word;
    std::atomic<std::uint32_t> waiters;
    std::atomic<std::uint32_t> kind;
    std::atomic<std::uint32_t> recursion;  // mutex: how often the owner holds it
    std::atomic<std::uint32_t> readerWakes;
};
static_assert(sizeof(ObjectSlot) == 64);

inline constexpr std::uint32_t kSleeper = 1u;
inline constexpr std::uint32_t kWaitAllSleeper = (1u << 16) | kSleeper;
inline constexpr std::uint32_t kSleeperMask = 0xFFFFu;

// The kind never changes while the slot is in use, so a relaxed read is enough.
inline bool IsManualEvent(const ObjectSlot& slot) {
    return slot.kind.load(std::memory_order_relaxed) == static_cast<std::uint32_t>(SlotKind::ManualEvent);
}

// Slots per table. A table is a memory file of this many slots, mapped whole; pages come as used.
// Slot 0 is the table's header: its word tells how many slots have ever been used, so that a search
// over the table (abandoning a dead thread's mutexes) stops there.
inline constexpr std::uint32_t kTableSlots = 65536;
inline constexpr std::size_t kTableBytes = sizeof(ObjectSlot) * kTableSlots;

// The wakes of those who may change a slot (the processes that may write its table, and the host): a
// memory file of its own per table, which only they map, laid right after the table in their memory
// (slot i's at the same offset), so that a process that may only read the table can neither move
// the count nor wake the paced sleepers on it. `readers`: the slot's sleepers who may only read the
// table sleep on its `readerWakes` (set by the host when it gives the slot out).
struct alignas(64) SlotWakes {
    WakeCount wakes;
    std::atomic<std::uint32_t> readers;
};
static_assert(sizeof(SlotWakes) == sizeof(ObjectSlot));
inline SlotWakes& WakesOf(ObjectSlot& slot) {
    return *reinterpret_cast<SlotWakes*>(reinterpret_cast<char*>(&slot) + kTableBytes);
}
// Tables per host: one open to every user, one per user for objects that only that user may open.
inline constexpr std::uint32_t kMaxTables = 1024;

// Event word: bit 0 signalled; bits 1..31 count the sets and pulses of a manual-reset event, so that
// a waiter also wakes for a set that a reset undid before it ran.
inline constexpr std::uint32_t kEventSignaled = 1u;
inline constexpr std::uint32_t kEventGenerationStep = 2u;

// Mutex word: 0 free; otherwise the owner as process index (16 bits, given by the host) and thread
// index (14 bits, given by the process), or kMutexAbandoned after the owner died.
inline constexpr std::uint32_t kMutexAbandoned = 1u << 30;
inline constexpr std::uint32_t kOwnerMask = (1u << 30) - 1;
inline constexpr std::uint32_t kThreadIndexBits = 14;
inline constexpr std::uint32_t kMaxThreadIndex = (1u << kThreadIndexBits) - 1;
inline constexpr std::uint32_t kMaxProcessIndex = 0xFFFF;
inline constexpr std::uint32_t MutexOwnerWord(std::uint32_t processIndex, std::uint32_t threadIndex) {
    return (processIndex << kThreadIndexBits) | threadIndex;
}
inline constexpr std::uint32_t OwnerProcessIndex(std::uint32_t word) {
    return (word & kOwnerMask) >> kThreadIndexBits;
}

// Pipe instance word: whether a client may take the instance.
enum PipeState : std::uint32_t {
    kPipeListening = 0,     // free for the next client
    kPipeConnected = 1,     // a client took it
    kPipeDisconnected = 2,  // the server disconnected; it listens again after its next connect call
};

}  // namespace syshost
