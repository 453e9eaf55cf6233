/*
 * Hands out object slots in memory files that processes share, one table per pair of creator and
 * openness to everyone. Allocate finds or makes the table through TableFor, takes a slot and fills
 * it; Free empties the slot, wakes its sleepers and queues its index for reuse. Tables stay until
 * the destructor, so a table's id is its index in both tables_ and published_. WritableEvent goes
 * through the atomic published_ alone; the other methods use tables_, userTables_ and the free
 * lists without a lock, so callers must not run them at the same time.
 */
#include "syshost/shared_tables.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/table_map.h"

namespace syshost {

SharedTables::~SharedTables() {
    for (auto& table : tables_)
        if (table->slots != nullptr) ::munmap(table->slots, 2 * kTableBytes);
}

SharedTables::Table* SharedTables::TableFor(AccessScope scope, uid_t uid) {
    bool everyone = scope == AccessScope::Everyone;
    auto it = userTables_.find({everyone, uid});
    if (it != userTables_.end()) return tables_[it->second].get();
    // The id made below indexes published_, which has kMaxTables entries.
    if (tables_.size() >= kMaxTables) return nullptr;
    auto table = std::make_unique<Table>();
    table->id = static_cast<std::uint32_t>(tables_.size());
    table->everyone = everyone;
    table->uid = uid;
    // Only the host's user may open the memory files again (a read-only descriptor never becomes a
    // writable one), and their size is sealed: no client's view of them can lose its pages.
    const auto make = [](platform::UniqueFd& fd, const char* name) {
        fd.Reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // The size has to come before the seals: once F_SEAL_GROW is set, growing the file from 0
        // to kTableBytes would fail. F_SEAL_SEAL then fixes the set of seals.
        return fd && ::fchmod(fd.Get(), 0600) == 0 && ::ftruncate(fd.Get(), static_cast<off_t>(kTableBytes)) == 0 &&
               ::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    };
    if (!make(table->memfd, "kavira-objects") || !make(table->wakesFd, "kavira-wakes")) return nullptr;
    void* base = MapTable(table->memfd.Get(), table->wakesFd.Get(), false);
    if (base == nullptr) return nullptr;
    table->slots = static_cast<ObjectSlot*>(base);
    table->highWater = 1;  // slot 0 is the header
    // The header's word mirrors highWater in an atomic, because WritableEvent may run on another
    // thread and cannot read the plain field.
    table->slots[0].word.store(1);
    userTables_[{everyone, uid}] = table->id;
    // The release store comes after the fields are filled and pairs with the acquire load in
    // WritableEvent. The pointer outlasts the move into tables_, as only the unique_ptr moves.
    published_[table->id].store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
    return tables_.back().get();
}

ObjectSlot* SharedTables::WritableEvent(uid_t uid, std::uint32_t id, std::uint32_t index, bool& everyone) const {
    if (id >= kMaxTables || index == 0 || index >= kTableSlots) return nullptr;
    const Table* table = published_[id].load(std::memory_order_acquire);
    if (table == nullptr || (uid != 0 && table->uid != uid)) return nullptr;
    // With slots 1 to 3 handed out the header's word is 4, so index 4 is refused.
    if (index >= table->slots[0].word.load()) return nullptr;  // never handed out
    ObjectSlot& slot = table->slots[index];
    const auto kind = static_cast<SlotKind>(slot.kind.load());
    if (kind != SlotKind::ManualEvent && kind != SlotKind::AutoEvent) return nullptr;
    everyone = table->everyone;
    return &slot;
}

bool SharedTables::Allocate(AccessScope scope, uid_t uid, SlotKind kind, std::uint32_t word, SlotRef& out) {
    Table* table = TableFor(scope, uid);
    if (table == nullptr) return false;
    std::uint32_t index;
    // Freed slots go first, the latest one first. Otherwise a new table gives index 1 and raises
    // the header's word to 2.
    if (!table->freeSlots.empty()) {
        index = table->freeSlots.back();
        table->freeSlots.pop_back();
    } else if (table->highWater < kTableSlots) {
        index = table->highWater++;
        table->slots[0].word.store(table->highWater);
    } else {
        return false;
    }
    ObjectSlot& slot = table->slots[index];
    // Users who may only read the table cannot count themselves in waiters, so a table open to
    // everyone is marked as having readers from the start.
    WakesOf(slot).readers.store(table->everyone ? 1 : 0);
    slot.recursion.store(0);
    slot.waiters.store(0);
    slot.word.store(word);
    // The kind is stored last: until it names an event or a mutex, WritableEvent and Abandon pass
    // the slot over, so neither sees a half-filled one.
    slot.kind.store(static_cast<std::uint32_t>(kind));
    out = {table->id, index};
    return true;
}

// Each allocated ref may be freed once only; a second call would queue the index twice and give
// one slot to two objects.
void SharedTables::Free(SlotRef ref) {
    Table& table = *tables_[ref.table];
    ObjectSlot& slot = table.slots[ref.slot];
    slot.kind.store(static_cast<std::uint32_t>(SlotKind::Free));
    slot.word.store(0);
    slot.recursion.store(0);
    WakeSlot(slot);
    table.freeSlots.push_back(ref.slot);
}

int SharedTables::AbandonMutexesOf(std::uint32_t processIndex) {
    return Abandon([processIndex](std::uint32_t word) { return OwnerProcessIndex(word) == processIndex; });
}

int SharedTables::AbandonMutexesOfOwner(std::uint32_t ownerWord) {
    return Abandon([ownerWord](std::uint32_t word) { return word == ownerWord; });
}

template <typename Owned>
int SharedTables::Abandon(Owned owned) {
    int count = 0;
    for (auto& table : tables_) {
        // Starts at 1, since the word of slot 0 is a slot count and not an owner.
        for (std::uint32_t i = 1; i < table->highWater; ++i) {
            ObjectSlot& slot = table->slots[i];
            if (slot.kind.load() != static_cast<std::uint32_t>(SlotKind::Mutex)) continue;
            std::uint32_t word = slot.word.load();
            if (word == 0 || word == kMutexAbandoned || !owned(word)) continue;
            // The dead owner no longer touches the count; a new owner sets it only after the exchange.
            slot.recursion.store(0);
            // Fails when the word changed after the load, for example to 0 by a release; the slot
            // is then neither woken nor counted.
            if (!slot.word.compare_exchange_strong(word, kMutexAbandoned)) continue;
            WakeSlot(slot);
            ++count;
        }
    }
    return count;
}

}  // namespace syshost
