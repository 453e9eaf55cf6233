// The handles of this process: 32-bit values (multiples of 4 from 4 on) that name a HandleObject.
// Events and mutexes also carry a packed descriptor of their shared slot that set, reset, wait and
// release read without a lock. Not the host's handle table, which mirrors the host-bound handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/handle.h"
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
    static SyncDescriptor Unpack(std::uint64_t packed);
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
    // Lock-free: the descriptor of an event or mutex handle; type None for anything else.
    SyncDescriptor Sync(HANDLE handle) const;
    std::shared_ptr<HandleObject> Remove(HANDLE handle);
    // Drops every host-bound handle (the host connection is gone or belongs to another root).
    void DropHostBound();

    static std::uint32_t ValueOf(HANDLE handle);

private:
    struct Entry {
        std::atomic<std::uint64_t> sync{0};
        std::shared_ptr<HandleObject> object;
        bool used = false;
    };
    static constexpr std::uint32_t kChunkBits = 10;
    static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr std::uint32_t kChunks = 1024;

    Entry* EntryOf(std::uint32_t value) const;

    mutable std::mutex mutex_;
    std::atomic<Entry*> chunks_[kChunks] = {};
    std::uint32_t nextFree_ = 0;  // hint
};

}  // namespace platform::client
