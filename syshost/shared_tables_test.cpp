// The host sets an event for a process only where the process could set it itself: an event slot that
// was handed out, in a table that process may write.
#include "syshost/shared_tables.h"

#include <gtest/gtest.h>

namespace syshost {
namespace {

// The four allocations make three tables: user 1000's own, with the event in slot 1 and the mutex
// in slot 2, user 1000's table open to everyone, and user 2000's own. The refused rows then fail
// for different reasons: the user, the kind of slot, or an index or id out of bounds.
TEST(SharedTables, AnEventIsWritableOnlyForTheUsersWhoMayWriteItsTable) {
    SharedTables tables;
    SharedTables::SlotRef mine, open, mutex, other;
    ASSERT_TRUE(tables.Allocate(AccessScope::Default, 1000, SlotKind::AutoEvent, 0, mine));
    ASSERT_TRUE(tables.Allocate(AccessScope::Everyone, 1000, SlotKind::ManualEvent, 0, open));
    ASSERT_TRUE(tables.Allocate(AccessScope::Default, 1000, SlotKind::Mutex, 0, mutex));
    ASSERT_TRUE(tables.Allocate(AccessScope::Default, 2000, SlotKind::AutoEvent, 0, other));

    struct Case {
        const char* what;
        uid_t uid;
        std::uint32_t table, slot;
        bool writable;
        bool everyone;
    };
    // After two allocations the header's word in the first table is 3, so slot 1 + 100 = 101 is
    // inside the table but was never handed out. User 2000 may read the table open to everyone but
    // not write it, hence the refusal there.
    const Case cases[] = {
        {"own event", 1000, mine.table, mine.slot, true, false},
        {"own event open to everyone", 1000, open.table, open.slot, true, true},
        {"root, any table", 0, other.table, other.slot, true, false},
        {"another user's event", 1000, other.table, other.slot, false, false},
        {"another user's event open to everyone", 2000, open.table, open.slot, false, false},
        {"a mutex", 1000, mutex.table, mutex.slot, false, false},
        {"the table's header", 1000, mine.table, 0, false, false},
        {"a slot never handed out", 1000, mine.table, mine.slot + 100, false, false},
        {"past the table", 1000, mine.table, kTableSlots, false, false},
        {"no such table", 1000, 900, 1, false, false},
        {"past the tables", 1000, kMaxTables, 1, false, false},
    };
    for (const Case& c : cases) {
        bool everyone = false;
        ObjectSlot* slot = tables.WritableEvent(c.uid, c.table, c.slot, everyone);
        EXPECT_EQ(slot != nullptr, c.writable) << c.what;
        // WritableEvent sets everyone only on success, so the flag is compared only for a slot
        // that was returned.
        if (slot != nullptr) {
            EXPECT_EQ(slot, &tables.Slot({c.table, c.slot})) << c.what;
            EXPECT_EQ(everyone, c.everyone) << c.what;
        }
    }
    // A freed slot is no event any more.
    tables.Free(mine);
    bool everyone = false;
    // Free leaves the header's word at 3, so the index still passes the bounds; it is the kind,
    // now Free, that turns the slot down.
    EXPECT_EQ(tables.WritableEvent(1000, mine.table, mine.slot, everyone), nullptr);
}

}  // namespace
}  // namespace syshost
