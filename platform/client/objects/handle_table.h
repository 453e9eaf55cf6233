// The handles of this process: 32-bit values (multiples of 4 from 4 on) that name a HandleObject.
// Events and mutexes also carry a packed descriptor of their shared slot that set, reset, wait and
// release read without a lock. Not the host's handle table, which mirrors the host-bound handles.
// The lock-free read is inline: a take and release of a mutex reach their slot without a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/handle.h"
#include "platform/client/host/host_life.h"
#include "platform/client/objects/handle_object.h"

namespace platform::client {

// The lock-free part of a handle: its type, rights and slot.
struct SyncDescriptor {
    HandleType type = HandleType::None;
    bool maySynchronize = false;
    bool mayModify = false;
    std::uint32_t table = 0;
    std::uint32_t slot = 0;

    std::uint64_t Pack() const;
    static SyncDescriptor Unpack(std::uint64_t packed) {
        SyncDescriptor d;
        if ((packed & (1ull << 40)) == 0) return d;
        d.type = static_cast<HandleType>((packed >> 32) & 0xFF);
        d.maySynchronize = (packed >> 31) & 1;
        d.mayModify = (packed >> 30) & 1;
        d.table = static_cast<std::uint32_t>((packed >> 16) & 0x3FF);
        d.slot = static_cast<std::uint32_t>(packed & 0xFFFF);
        return d;
    }
};

class HandleTable {
public:
    static HandleTable& Instance();

    // A free handle value, held until Bind or Unreserve; 0 when the table is full.
    std::uint32_t Reserve();
    void Unreserve(std::uint32_t value);
    void Bind(std::uint32_t value, std::shared_ptr<HandleObject> object, SyncDescriptor sync = {});
    // Reserve and bind at once.
    HANDLE Add(std::shared_ptr<HandleObject> object, SyncDescriptor sync = {});

    std::shared_ptr<HandleObject> Get(HANDLE handle);
    // Lock-free: the descriptor of an event or mutex handle; type None for anything else. Always
    // inlined: it is on the way of every take and release of a mutex.
    [[gnu::always_inline]] SyncDescriptor Sync(HANDLE handle) const {
        Entry* entry = EntryOf(ValueOf(handle));
        if (entry == nullptr) return {};
        const std::uint64_t packed = entry->sync.load(std::memory_order_acquire);
        // Events and mutexes are all the host's: dead with it.
        if (packed == 0 || !HostAlive()) return {};
        return SyncDescriptor::Unpack(packed);
    }
    std::shared_ptr<HandleObject> Remove(HANDLE handle);
    // Drops every host-bound handle (the host connection is gone or belongs to another root).
    void DropHostBound();

    static std::uint32_t ValueOf(HANDLE handle) {
        auto raw = reinterpret_cast<std::uintptr_t>(handle);
        if (raw == 0 || raw > 0xFFFFFFF0u || (raw & 3) != 0) return 0;
        return static_cast<std::uint32_t>(raw);
    }

private:
    struct Entry {
        std::atomic<std::uint64_t> sync{0};
        std::shared_ptr<HandleObject> object;
        bool used = false;
    };
    static constexpr std::uint32_t kChunkBits = 10;
    static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr std::uint32_t kChunks = 1024;

    Entry* EntryOf(std::uint32_t value) const {
        if (value == 0) return nullptr;
        std::uint32_t index = value / 4 - 1;
        std::uint32_t chunk = index >> kChunkBits;
        if (chunk >= kChunks) return nullptr;
        Entry* entries = chunks_[chunk].load(std::memory_order_acquire);
        return entries == nullptr ? nullptr : &entries[index & (kChunkSize - 1)];
    }

    mutable std::mutex mutex_;
    std::atomic<Entry*> chunks_[kChunks] = {};
    std::uint32_t nextFree_ = 0;  // hint
};

extern HandleTable g_handleTable;
inline HandleTable& HandleTable::Instance() { return g_handleTable; }

}  // namespace platform::client
