// Named events and mutexes of the common runtime across processes.
#include <gtest/gtest.h>

#include "common/system/mutex_ext.h"
#include "common/system/named_event.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/text_event.h"

namespace {

using testing_support::ChildProcess;

using testing_support::TextEvent;

using NamedObjectsTest = testing_support::TempRootTest;

// A child process and this one share the event by name alone, and the child reports what it saw
// through its exit code.
TEST_F(NamedObjectsTest, EventSetInOneProcessIsSeenInAnother) {
    // This name is never created, so a wait on it gives 0 and the state has its own text, distinct
    // from an event that exists but is not set.
    TextEvent missing("XX_NOBODY");
    EXPECT_EQ(missing.Wait(0), 0);
    EXPECT_EQ(missing.GetStateText(), "Nicht vorhanden");

    TextEvent event("XX_PCSC_SERVICE_STARTED");
    ASSERT_TRUE(event.Create(FALSE));
    EXPECT_EQ(event.GetStateText(), "Nicht gesetzt");
    ChildProcess setter("system_sync_helper", {"event-set", "XX_PCSC_SERVICE_STARTED"});
    ASSERT_TRUE(setter.Started());
    EXPECT_EQ(setter.Wait(), 0u);
    // The zero timeout only polls: the child has already exited, so its set must be visible now.
    // The state read after it is still set, as the wait did not consume it.
    EXPECT_EQ(event.Wait(0), 1);
    EXPECT_EQ(event.GetStateText(), "Gesetzt");

    // Manual reset: it stays set until reset, then a waiter in another process times out.
    ASSERT_TRUE(event.Reset());
    ChildProcess waiter("system_sync_helper", {"event-wait", "XX_PCSC_SERVICE_STARTED", "50"});
    EXPECT_EQ(waiter.Wait(), 2u);
    // The set below may come before or after the child begins to wait. Either order ends in exit
    // code 1, because the event stays set.
    ChildProcess released("system_sync_helper", {"event-wait", "XX_PCSC_SERVICE_STARTED", "10000"});
    ASSERT_TRUE(event.Set());
    EXPECT_EQ(released.Wait(), 1u);
}

TEST_F(NamedObjectsTest, MutexAbandonedByADeadProcessCountsAsFailure) {
    TextEvent ready("MTX_TEST_READY");
    ASSERT_TRUE(ready.Create(FALSE));
    CMutexExt mutex;
    ASSERT_TRUE(mutex.Create("MTX_CTDATA_USB01"));
    EXPECT_EQ(mutex.GetFullName(), "MTX_CTDATA_USB01");

    ChildProcess holder("system_sync_helper", {"mutex-hold", "MTX_CTDATA_USB01", "MTX_TEST_READY"});
    // Waits for the child's signal that it holds the mutex. Without it, the zero-timeout lock
    // below could win the race and succeed.
    ASSERT_EQ(ready.Wait(10000), 1);
    EXPECT_FALSE(mutex.Lock(0));
    EXPECT_EQ(mutex.GetWaitResult(), WAIT_TIMEOUT);
    holder.Kill();  // dies holding it

    EXPECT_FALSE(mutex.Lock(5000)) << "an abandoned mutex is no normal acquisition";
    EXPECT_EQ(mutex.GetWaitResult(), WAIT_ABANDONED);
    EXPECT_TRUE(mutex.Unlock(5));  // clears the ownership the abandoned wait gave
    EXPECT_EQ(mutex.GetOwnerThread(), 0u);

    // The event is still set from the first child. Unless it is reset, the next wait would return
    // before the second child has the mutex.
    ready.Reset();
    ChildProcess next("system_sync_helper", {"mutex-die", "MTX_CTDATA_USB01", "MTX_TEST_READY"});
    ASSERT_EQ(ready.Wait(10000), 1);
    // This child ends by itself with code 0, unlike the killed one, yet the mutex still counts as
    // abandoned.
    EXPECT_EQ(next.Wait(), 0u);
    EXPECT_FALSE(mutex.Lock(5000));
    EXPECT_EQ(mutex.GetWaitResult(), WAIT_ABANDONED);
    mutex.Unlock(5);

    EXPECT_TRUE(mutex.Lock(0));
    EXPECT_NE(mutex.GetOwnerThread(), 0u);
    EXPECT_TRUE(mutex.Unlock(5));  // one release, four ignored
    EXPECT_EQ(mutex.GetOwnerThread(), 0u);
}

}  // namespace
