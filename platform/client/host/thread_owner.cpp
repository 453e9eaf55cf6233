#include "platform/client/host/thread_owner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/base/current_ids.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/object_slot.h"
#include "platform/client/host/syshost_connection.h"

namespace platform::client {
namespace {

constexpr std::uint32_t kWords = (syshost::kMaxThreadIndex + 1) / 64;
std::atomic<std::uint64_t> g_usedIndexes[kWords];

std::uint32_t AllocateIndex() {
    for (std::uint32_t w = 0; w < kWords; ++w) {
        std::uint64_t used = g_usedIndexes[w].load();
        while (~used != 0) {
            int bit = __builtin_ctzll(~used);
            std::uint32_t index = w * 64 + static_cast<std::uint32_t>(bit);
            if (g_usedIndexes[w].compare_exchange_weak(used, used | (1ull << bit))) {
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
            slot.recursion.store(0);
            if (slot.word.compare_exchange_strong(word, syshost::kMutexAbandoned))
                syshost::FutexWakeAll(&slot.word);
        }
    }
    if (byHost) ChangeSlotThroughHost(nullptr, syshost::SlotOp::AbandonOwner, ownerWord);
}

// What every take and release of a mutex reads: the thread's owner word for the process index it was
// made with, and how many mutexes the thread owns. Trivially made (zero), so that reaching it costs
// no first-use check, and in the static TLS block, so that it costs no lookup call either (it is a
// few bytes: a library loaded later finds room for them there). The owner record below, whose end
// abandons what the thread still owns, is made by the first owner word the thread asks for.
struct OwnerCache {
    std::uint32_t process;  // 0: nothing cached
    std::uint32_t word;
    std::uint32_t owned;
    // Set when the thread's owner record goes. A static's destructor that runs on the thread after
    // that (at exit) may no longer use its index, which may be another thread's by then: it takes one
    // of its own (kept to the end: the process is ending, and the host abandons what it still owns).
    bool ownerGone;
    std::uint32_t lateIndex;
};
__attribute__((tls_model("initial-exec"))) thread_local OwnerCache t_cache;

struct ThreadOwner {
    std::uint32_t index = AllocateIndex();
    pid_t pid = platform::CurrentPid();
    ~ThreadOwner() {
        t_cache.ownerGone = true;
        t_cache.process = 0;
        std::uint32_t process = ProcessIndex();
        if (t_cache.owned > 0 && index != 0 && process != 0 && pid == platform::CurrentPid())
            AbandonOwned(syshost::MutexOwnerWord(process, index));
        FreeIndex(index);
    }
};

thread_local ThreadOwner t_owner;

std::uint32_t OwnerIndex() {
    if (!t_cache.ownerGone) return t_owner.index;
    if (t_cache.lateIndex == 0) t_cache.lateIndex = AllocateIndex();
    return t_cache.lateIndex;
}

}  // namespace

std::uint32_t CurrentOwnerWord() {
    std::uint32_t process = ProcessIndex();
    if (process == 0) return 0;
    OwnerCache& cache = t_cache;
    if (cache.process == process) return cache.word;
    std::uint32_t index = OwnerIndex();
    if (index == 0) return 0;
    cache.word = syshost::MutexOwnerWord(process, index);
    cache.process = process;
    return cache.word;
}

void NoteMutexAcquired() { ++t_cache.owned; }

void NoteMutexReleased() {
    if (t_cache.owned > 0) --t_cache.owned;
}

}  // namespace platform::client
