// The shared object tables of the host: memory files of object slots, two per user: one for objects
// that only that user (and root) may open, so that no process can reach the state of an object it
// may not open, and one for the user's objects open to every user, which the other users may only
// read (they change those objects' state through the host, which checks their rights). Allocation of slots, and the sweep that marks mutexes abandoned
// when their owning process goes.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/client/host/object_slot.h"
#include "platform/client/host/syshost_protocol.h"

namespace syshost {

class SharedTables {
public:
    struct Table {
        std::uint32_t id = 0;
        bool everyone = false;  // the objects of `uid` open to every user
        uid_t uid = 0;
        platform::UniqueFd memfd;
        platform::UniqueFd wakesFd;  // the slots' SlotWakes: handed to those who may write the table only
        ObjectSlot* slots = nullptr;  // the table, its wakes right after it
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
    // The same for the mutexes of one owner word (a thread that ended).
    int AbandonMutexesOfOwner(std::uint32_t ownerWord);
    // The event in slot `index` of table `id` when a process of `uid` may write that table (it could
    // set the event itself); nullptr otherwise. `everyone`: the table's sleepers are not counted. Safe
    // on any thread: tables are published once made and live as long as this object.
    ObjectSlot* WritableEvent(uid_t uid, std::uint32_t id, std::uint32_t index, bool& everyone) const;
    // Whether a process of `uid` may only read the table (and changes its objects through the host).
    static bool ReadOnlyFor(const Table& table, uid_t uid) {
        return table.everyone && uid != table.uid && uid != 0;
    }

private:
    Table* TableFor(AccessScope scope, uid_t uid);
    template <typename Owned>
    int Abandon(Owned owned);

    std::vector<std::unique_ptr<Table>> tables_;
    std::array<std::atomic<Table*>, kMaxTables> published_{};  // read by other threads
    std::map<std::pair<bool, uid_t>, std::uint32_t> userTables_;  // (open to everyone, creator)
};

}  // namespace syshost
