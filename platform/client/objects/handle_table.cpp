#include "platform/client/objects/handle_table.h"

#include <vector>

#include "platform/client/host/host_life.h"

namespace platform::client {

std::uint64_t SyncDescriptor::Pack() const {
    if (type == HandleType::None) return 0;
    return (1ull << 40) | (static_cast<std::uint64_t>(type) << 32) | (maySynchronize ? 1ull << 31 : 0) |
           (mayModify ? 1ull << 30 : 0) | (static_cast<std::uint64_t>(table & 0x3FF) << 16) | (slot & 0xFFFF);
}

SyncDescriptor SyncDescriptor::Unpack(std::uint64_t packed) {
    SyncDescriptor d;
    if ((packed & (1ull << 40)) == 0) return d;
    d.type = static_cast<HandleType>((packed >> 32) & 0xFF);
    d.maySynchronize = (packed >> 31) & 1;
    d.mayModify = (packed >> 30) & 1;
    d.table = static_cast<std::uint32_t>((packed >> 16) & 0x3FF);
    d.slot = static_cast<std::uint32_t>(packed & 0xFFFF);
    return d;
}

HandleTable& HandleTable::Instance() {
    static HandleTable* table = new HandleTable();  // never destroyed: handles may be used during exit
    return *table;
}

std::uint32_t HandleTable::ValueOf(HANDLE handle) {
    auto raw = reinterpret_cast<std::uintptr_t>(handle);
    if (raw == 0 || raw > 0xFFFFFFF0u || (raw & 3) != 0) return 0;
    return static_cast<std::uint32_t>(raw);
}

HandleTable::Entry* HandleTable::EntryOf(std::uint32_t value) const {
    if (value == 0) return nullptr;
    std::uint32_t index = value / 4 - 1;
    std::uint32_t chunk = index >> kChunkBits;
    if (chunk >= kChunks) return nullptr;
    Entry* entries = chunks_[chunk].load(std::memory_order_acquire);
    return entries == nullptr ? nullptr : &entries[index & (kChunkSize - 1)];
}

std::uint32_t HandleTable::Reserve() {
    std::lock_guard lock(mutex_);
    constexpr std::uint32_t total = kChunks * kChunkSize;
    for (std::uint32_t n = 0; n < total; ++n) {
        std::uint32_t index = (nextFree_ + n) % total;
        std::uint32_t chunk = index >> kChunkBits;
        Entry* entries = chunks_[chunk].load(std::memory_order_acquire);
        if (entries == nullptr) {
            entries = new Entry[kChunkSize];  // chunks live as long as the process
            chunks_[chunk].store(entries, std::memory_order_release);
        }
        Entry& entry = entries[index & (kChunkSize - 1)];
        if (entry.used) continue;
        entry.used = true;
        nextFree_ = index + 1;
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
    if (entry == nullptr || !entry->object) return nullptr;
    // A handle of a host that has ended is dead, before this process has noticed and dropped it.
    if (entry->object->EndsWithHost() && !HostAlive()) return nullptr;
    return entry->object;
}

SyncDescriptor HandleTable::Sync(HANDLE handle) const {
    Entry* entry = EntryOf(ValueOf(handle));
    if (entry == nullptr) return {};
    const std::uint64_t packed = entry->sync.load(std::memory_order_acquire);
    // Events and mutexes are all the host's: dead with it.
    if (packed == 0 || !HostAlive()) return {};
    return SyncDescriptor::Unpack(packed);
}

std::shared_ptr<HandleObject> HandleTable::Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(ValueOf(handle));
    if (entry == nullptr || !entry->object) return nullptr;
    entry->sync.store(0, std::memory_order_release);
    entry->used = false;
    return std::move(entry->object);
}

void HandleTable::DropHostBound() {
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
