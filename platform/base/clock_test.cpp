/*
 * Checks that tick counts and Sleep follow a fake clock and return to system time afterwards.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

TEST(Clock, FakeClockReplacesTheSystemClockWhileItLives) {
    ULONGLONG before = GetTickCount64();
    {
        testing_support::FakeClock clock;
        ULONGLONG start = GetTickCount64();
        Sleep(50000);  // a 50 s wait takes no time
        EXPECT_EQ(GetTickCount64(), start + 50000);
        clock.Advance(5);
        EXPECT_EQ(GetTickCount(), static_cast<DWORD>(start + 50005));
    }
    EXPECT_GE(GetTickCount64(), before);
    // Below the 50 s slept, so a real wait fails here.
    EXPECT_LT(GetTickCount64(), before + 40000);
}
