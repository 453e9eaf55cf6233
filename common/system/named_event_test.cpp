/*
 * Checks named events and the mutex wrapper through several objects that share one name. What one
 * object sets, resets or locks must be seen by the others, and the full name must follow the
 * session the process runs in. State codes are compared as plain numbers.
 */
#include "common/system/named_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/system/mutex_ext.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/text_event.h"

namespace {

using testing_support::TextEvent;

using testing_support::ScopedEnv;

using NamedEventTest = testing_support::TempRootTest;

TEST_F(NamedEventTest, RemoteSessionNamesTakeTheLocalPrefix) {
    TextEvent event("X");
    EXPECT_EQ(event.GetFullName(), "X");
    ScopedEnv remote("SESSIONNAME", "RDP-Tcp#5");
    // The event was not created anew: its full name follows the environment at the time of the
    // call.
    EXPECT_EQ(event.GetFullName(), "Local\\X");
    event.SetSessionLocal(FALSE);
    EXPECT_EQ(event.GetFullName(), "X");

    CMutexExt mutex;
    ASSERT_TRUE(mutex.Create("MTX_CTDATA_KB01"));
    EXPECT_EQ(mutex.GetFullName(), "Local\\MTX_CTDATA_KB01");
}

TEST_F(NamedEventTest, CreateOpenSetResetAndTheirTexts) {
    TextEvent creator("XX_CTAPI_CARD_MON_KB");
    ASSERT_TRUE(creator.Create(TRUE));
    EXPECT_EQ(creator.GetStateText(), "Gesetzt");
    TextEvent other("XX_CTAPI_CARD_MON_KB", TRUE);  // with modify access
    EXPECT_TRUE(other.Reset());
    // A zero timeout polls: the reset made through the other object is already visible here.
    EXPECT_EQ(creator.Wait(0), 2);
    EXPECT_EQ(creator.GetLastState(), 2);
    TextEvent again("XX_CTAPI_CARD_MON_KB");
    EXPECT_TRUE(again.Create(FALSE));  // opens the existing one, state unchanged
    EXPECT_EQ(again.Wait(0), 2);

    TextEvent none("XX_NOT_THERE");
    EXPECT_FALSE(none.Set());
    EXPECT_EQ(none.GetLastState(), 4);
}

TEST_F(NamedEventTest, MutexLockUnlockAndOwner) {
    CMutexExt unmade;
    EXPECT_FALSE(unmade.Lock(0));
    EXPECT_TRUE(unmade.Unlock(5));

    CMutexExt mutex;
    ASSERT_TRUE(mutex.Create("MTX_CTINIT_USB02"));
    ASSERT_TRUE(mutex.Lock(0));
    EXPECT_NE(mutex.GetOwnerThread(), 0u);

    // A Windows mutex can be taken again by the thread that owns it, so only another thread can
    // show that it is held.
    std::thread([&] {
        CMutexExt second;
        ASSERT_TRUE(second.Create("MTX_CTINIT_USB02"));
        EXPECT_FALSE(second.Lock(0));
        EXPECT_EQ(second.GetWaitResult(), WAIT_TIMEOUT);
    }).join();

    EXPECT_TRUE(mutex.Unlock(5));  // one release works, four fail quietly
    EXPECT_EQ(mutex.GetOwnerThread(), 0u);
    std::thread([&] {
        CMutexExt second;
        ASSERT_TRUE(second.Create("MTX_CTINIT_USB02"));
        // Success here proves that the surplus releases above left the mutex free.
        EXPECT_TRUE(second.Lock(0));
        second.Unlock(1);
    }).join();
}

}  // namespace
