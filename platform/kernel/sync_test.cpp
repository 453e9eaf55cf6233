// Timed kernel waits and the interrupt time under a test clock: a driver's bound of tens of seconds
// runs in no real time, and an event set meanwhile still ends the wait.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/wdm.h"
#include "testing/fake_clock.h"

namespace {

LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER value;
    value.QuadPart = -10000LL * ms;
    return value;
}

TEST(KernelWaits, TimeOutsRunOnTheTestClock) {
    testing_support::FakeClock clock;
    KEVENT first;
    KEVENT second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);

    const ULONGLONG interruptBefore = KeQueryInterruptTime();
    std::uint64_t before = clock.SteadyMs();
    LARGE_INTEGER relative = RelativeMs(30000);
    EXPECT_EQ(KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
    EXPECT_GE(clock.SteadyMs() - before, 30000u);
    EXPECT_LT(clock.SteadyMs() - before, 32000u);
    EXPECT_GE(KeQueryInterruptTime() - interruptBefore, 30000ULL * 10000);

    // An absolute time-out counts from the system time, which is the test clock's too.
    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += 5000LL * 10000;
    before = clock.SteadyMs();
    PVOID both[2] = {&first, &second};
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &absolute, nullptr),
              STATUS_TIMEOUT);
    EXPECT_GE(clock.SteadyMs() - before, 5000u);

    // A zero time-out only looks.
    LARGE_INTEGER now = RelativeMs(0);
    before = clock.SteadyMs();
    EXPECT_EQ(KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
    EXPECT_EQ(clock.SteadyMs(), before);

    // A set ends a long wait with the event, however far the test clock has moved meanwhile.
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER hour = RelativeMs(3600LL * 1000);
        result = KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &hour, nullptr);
    });
    KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_WAIT_1);
}

}  // namespace
