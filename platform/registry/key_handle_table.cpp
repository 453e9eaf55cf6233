/*
 * Turns open keys into HKEY values and back through a vector of slots and a list of freed ones,
 * all under one mutex. Add fills a slot, and Get and Remove both go through Decode, which refuses
 * stale or foreign values.
 */
#include "platform/registry/key_handle_table.h"

namespace platform::registry {
namespace {

// Handle values stay below the predefined keys (0x80000000 and up).
constexpr std::uint32_t kMaxSlots = 1u << 22;

}  // namespace

KeyHandleTable& KeyHandleTable::Instance() {
    static KeyHandleTable* table = new KeyHandleTable;  // used until the process's very end
    return *table;
}

HKEY KeyHandleTable::Add(std::shared_ptr<const OpenKey> key) {
    std::lock_guard lock(mutex_);
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= kMaxSlots) return nullptr;
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& entry = slots_[slot];
    entry.key = std::move(key);
    // Slot 2 on reuse 5 gives 0x305. Adding one to the slot keeps every value at 0x100 or above,
    // so no handle is null.
    std::uintptr_t value = (static_cast<std::uintptr_t>(slot) + 1) << 8 | entry.reuse;
    return reinterpret_cast<HKEY>(value);
}

// The caller holds mutex_.
bool KeyHandleTable::Decode(HKEY handle, std::uint32_t& slot) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < 0x100 || value >= 0x80000000u) return false;
    slot = static_cast<std::uint32_t>((value >> 8) - 1);
    return slot < slots_.size() && slots_[slot].key && slots_[slot].reuse == (value & 0xFF);
}

std::shared_ptr<const OpenKey> KeyHandleTable::Get(HKEY handle) {
    std::lock_guard lock(mutex_);
    std::uint32_t slot;
    if (!Decode(handle, slot)) return nullptr;
    // The caller shares ownership, so the key outlives a Remove on another thread.
    return slots_[slot].key;
}

bool KeyHandleTable::Remove(HKEY handle) {
    // Declared before the lock, therefore destroyed after it is released.
    std::shared_ptr<const OpenKey> released;  // let go outside the lock
    std::lock_guard lock(mutex_);
    std::uint32_t slot;
    if (!Decode(handle, slot)) return false;
    released = std::move(slots_[slot].key);
    ++slots_[slot].reuse;
    free_.push_back(slot);
    return true;
}

}  // namespace platform::registry
