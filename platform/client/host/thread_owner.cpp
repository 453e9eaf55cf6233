/*
 * Gives each thread an index from a process-wide bitmap and combines it with the process index
 * into the word that marks a mutex as its own. The first request for a word makes the thread's
 * record, whose destructor abandons what the thread still owns and then returns the index.
 */
#include "platform/client/host/thread_owner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/base/current_ids.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/object_slot.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_connection.h"

namespace platform::client {

constinit thread_local OwnerCache t_ownerCache [[gnu::tls_model("initial-exec")]]{};

namespace {

constexpr std::uint32_t kWords = (syshost::kMaxThreadIndex + 1) / 64;
std::atomic<std::uint64_t> g_usedIndexes[kWords];

std::uint32_t AllocateIndex() {
    for (std::uint32_t w = 0; w < kWords; ++w) {
        std::uint64_t used = g_usedIndexes[w].load();
        while (~used != 0) {
            int bit = __builtin_ctzll(~used);
            std::uint32_t index = w * 64 + static_cast<std::uint32_t>(bit);
            // With bits 0, 1 and 3 taken in word 1, bit 2 is tried, giving index 66. A lost race
            // reloads `used` and tries again.
            if (g_usedIndexes[w].compare_exchange_weak(used, used | (1ull << bit))) {
                // `used` still holds the old value here, so the next exchange fails, reloads it
                // and moves on to bit 1.
                if (index == 0) continue;  // 0 means "no owner"; keep it taken
                return index;
            }
        }
    }
    return 0;
}

void FreeIndex(std::uint32_t index) {
    if (index != 0) g_usedIndexes[index / 64].fetch_and(~(1ull << (index % 64)));
}

// Marks every mutex this thread still owns as abandoned; those in tables this process may only read
// are abandoned by the host.
void AbandonOwned(std::uint32_t ownerWord) {
    bool byHost = false;
    for (std::uint32_t t = 0; t < syshost::kMaxTables; ++t) {
        syshost::ObjectSlot* table = g_tables[t].load();
        if (table == nullptr) continue;
        const bool readOnly = (TableFlags(t) & syshost::kTableReadOnly) != 0;
        // Slot 0's word holds how many slots are in use; the cap keeps the scan inside the table.
        std::uint32_t used = std::min(table[0].word.load(), syshost::kTableSlots);
        for (std::uint32_t i = 1; i < used; ++i) {
            syshost::ObjectSlot& slot = table[i];
            if (slot.kind.load(std::memory_order_relaxed) !=
                static_cast<std::uint32_t>(syshost::SlotKind::Mutex))
                continue;
            std::uint32_t word = slot.word.load();
            if (word != ownerWord) continue;
            if (readOnly) {
                byHost = true;
                continue;
            }
            // Cleared before the word changes, because another thread may take the mutex right
            // after the exchange.
            slot.recursion.store(0);
            if (slot.word.compare_exchange_strong(word, syshost::kMutexAbandoned))
                syshost::WakeSlot(slot);
        }
    }
    // One request covers the read-only tables together, since the host searches by owner word.
    if (byHost) ChangeSlotThroughHost(nullptr, syshost::SlotOp::AbandonOwner, ownerWord);
}

struct ThreadOwner {
    std::uint32_t index = AllocateIndex();
    pid_t pid = platform::CurrentPid();
    ~ThreadOwner() {
        // From here on OwnerIndex avoids this record, and the zeroed process makes the next
        // CurrentOwnerWord build a new word.
        t_ownerCache.ownerGone = true;
        t_ownerCache.process = 0;
        std::uint32_t process = ProcessIndex();
        // The pid differs in a forked child, which must not abandon mutexes its parent's thread
        // owns.
        if (t_ownerCache.owned > 0 && index != 0 && process != 0 && pid == platform::CurrentPid())
            AbandonOwned(syshost::MutexOwnerWord(process, index));
        // Freed last: a new thread given this index earlier would share the owner word of mutexes
        // not yet abandoned.
        FreeIndex(index);
    }
};

thread_local ThreadOwner t_owner;

std::uint32_t OwnerIndex() {
    if (!t_ownerCache.ownerGone) return t_owner.index;
    if (t_ownerCache.lateIndex == 0) t_ownerCache.lateIndex = AllocateIndex();
    return t_ownerCache.lateIndex;
}

}  // namespace

std::uint32_t MakeOwnerWord(std::uint32_t process) {
    std::uint32_t index = OwnerIndex();
    if (index == 0) return 0;
    t_ownerCache.word = syshost::MutexOwnerWord(process, index);
    t_ownerCache.process = process;
    return t_ownerCache.word;
}

}  // namespace platform::client
