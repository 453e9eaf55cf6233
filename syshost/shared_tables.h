// The shared object tables of the host: memory files of object slots, one open to every user and one
// per user for objects that only that user (and root) may open, so that no process can reach the
// state of an object it may not open. Allocation of slots, and the sweep that marks mutexes abandoned
// when their owning process goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/client/object_slot.h"
#include "platform/client/syshost_protocol.h"

namespace syshost {

class SharedTables {
public:
    struct Table {
        std::uint32_t id = 0;
        bool everyone = false;
        uid_t uid = 0;
        platform::UniqueFd memfd;
        ObjectSlot* slots = nullptr;
        std::vector<std::uint32_t> freeSlots;
        std::uint32_t highWater = 0;  // slots below this have been used
    };
    struct SlotRef {
        std::uint32_t table = 0;
        std::uint32_t slot = 0;
    };

    SharedTables() = default;
    ~SharedTables();
    SharedTables(const SharedTables&) = delete;
    SharedTables& operator=(const SharedTables&) = delete;

    // A free slot in the table for objects of this scope created by `uid`; false when full.
    bool Allocate(AccessScope scope, uid_t uid, SlotKind kind, std::uint32_t word, SlotRef& out);
    void Free(SlotRef ref);
    ObjectSlot& Slot(SlotRef ref) { return tables_[ref.table]->slots[ref.slot]; }
    Table& TableOf(std::uint32_t id) { return *tables_[id]; }

    // Marks every mutex owned by the process index as abandoned and wakes its waiters.
    int AbandonMutexesOf(std::uint32_t processIndex);

private:
    Table* TableFor(AccessScope scope, uid_t uid);

    std::vector<std::unique_ptr<Table>> tables_;
    std::map<uid_t, std::uint32_t> userTables_;
    std::int64_t everyoneTable_ = -1;
};

}  // namespace syshost
