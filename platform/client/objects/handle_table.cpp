/*
 * Hands out handle values and keeps the object behind each. A value is reserved first, then bound
 * or given back, and removing it frees it for reuse. Changes and object lookups run under one
 * mutex, while the packed descriptor and the chunk pointers are atomics, because Sync reads them
 * without it.
 */
#include "platform/client/objects/handle_table.h"

#include <type_traits>
#include <vector>

#include "platform/client/host/host_life.h"

namespace platform::client {

// Bit 40 marks a descriptor as present, so 0 can mean none. An event with both rights, table 2 and
// slot 5 packs to 0x101C0020005. The layout must match Unpack, and a table above 1023 or a slot
// above 65535 would be cut.
std::uint64_t SyncDescriptor::Pack() const {
    if (type == HandleType::None) return 0;
    return (1ull << 40) | (static_cast<std::uint64_t>(type) << 32) | (maySynchronize ? 1ull << 31 : 0) |
           (mayModify ? 1ull << 30 : 0) | (static_cast<std::uint64_t>(table & 0x3FF) << 16) | (slot & 0xFFFF);
}

// The one table: constant-initialized, so that it is there before any static constructor runs, and
// never destroyed (trivially destructible), because handles may be used during exit.
static_assert(std::is_trivially_destructible_v<HandleTable>);
constinit HandleTable g_handleTable;

std::uint32_t HandleTable::Reserve() {
    std::lock_guard lock(mutex_);
    constexpr std::uint32_t total = kChunks * kChunkSize;
    for (std::uint32_t n = 0; n < total; ++n) {
        // The search starts at the hint and wraps, so it visits each entry once before the table
        // counts as full.
        std::uint32_t index = (nextFree_ + n) % total;
        std::uint32_t chunk = index >> kChunkBits;
        Entry* entries = chunks_[chunk].load(std::memory_order_acquire);
        if (entries == nullptr) {
            entries = new Entry[kChunkSize];  // chunks live as long as the process
            // Pairs with the acquire load in EntryOf: a reader without the lock that sees the
            // pointer also sees constructed entries.
            chunks_[chunk].store(entries, std::memory_order_release);
        }
        Entry& entry = entries[index & (kChunkSize - 1)];
        if (entry.used) continue;
        entry.used = true;
        nextFree_ = index + 1;
        // The + 1 keeps 0 free as the failure value: index 0 gives 4, index 1023 gives 4096, and
        // EntryOf reverses it.
        return (index + 1) * 4;
    }
    return 0;
}

void HandleTable::Unreserve(std::uint32_t value) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = EntryOf(value)) {
        entry->used = false;
        entry->object.reset();
        entry->sync.store(0);
    }
}

void HandleTable::Bind(std::uint32_t value, std::shared_ptr<HandleObject> object, SyncDescriptor sync) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(value);
    if (entry == nullptr) return;
    entry->object = std::move(object);
    entry->sync.store(sync.Pack(), std::memory_order_release);
}

HANDLE HandleTable::Add(std::shared_ptr<HandleObject> object, SyncDescriptor sync) {
    std::uint32_t value = Reserve();
    if (value == 0) return nullptr;
    Bind(value, std::move(object), sync);
    return ULongToHandle(value);
}

std::shared_ptr<HandleObject> HandleTable::Get(HANDLE handle) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(ValueOf(handle));
    // A value that is reserved but not yet bound has no object and counts as invalid.
    if (entry == nullptr || !entry->object) return nullptr;
    // A handle of a host that has ended is dead, before this process has noticed and dropped it.
    if (entry->object->EndsWithHost() && !HostAlive()) return nullptr;
    return entry->object;
}

std::shared_ptr<HandleObject> HandleTable::Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(ValueOf(handle));
    if (entry == nullptr || !entry->object) return nullptr;
    entry->sync.store(0, std::memory_order_release);
    entry->used = false;
    // The move leaves the entry empty, so a second close of the same handle finds nothing.
    return std::move(entry->object);
}

void HandleTable::DropHostBound() {
    // Declared before the lock and so destroyed after it: the objects' destructors run without the
    // mutex held.
    std::vector<std::shared_ptr<HandleObject>> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    for (auto& chunk : chunks_) {
        Entry* entries = chunk.load(std::memory_order_acquire);
        if (entries == nullptr) continue;
        for (std::uint32_t i = 0; i < kChunkSize; ++i) {
            Entry& entry = entries[i];
            if (!entry.object || !entry.object->EndsWithHost()) continue;
            entry.sync.store(0, std::memory_order_release);
            entry.used = false;
            dropped.push_back(std::move(entry.object));
        }
    }
}

}  // namespace platform::client
