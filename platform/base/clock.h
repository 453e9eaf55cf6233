// The injectable clock: steady milliseconds, the wall clock and sleeping. The system's waits and
// time-outs read time from here, so tests can run a 50 s wait in no time with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/win_types.h"

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds from an arbitrary fixed start; never goes back.
    virtual std::uint64_t SteadyMs() = 0;
    // Microseconds on the same scale; a clock that only knows milliseconds keeps the default.
    virtual std::uint64_t SteadyUs() { return SteadyMs() * 1000; }
    virtual std::chrono::system_clock::time_point Now() = 0;
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// The clock in use (the system clock unless a test installed another).
Clock& GetClock();
// Installs a clock for the whole process; nullptr restores the system clock. The caller keeps
// ownership and must restore before the clock dies.
void SetClock(Clock* clock);
// True while the system clock is in use (no test clock installed).
bool UsesSystemClock();

}  // namespace platform

ULONGLONG GetTickCount64();
// The high-resolution counter: microseconds of the steady clock, so the frequency is 1000000.
BOOL QueryPerformanceCounter(LONGLONG* counter);
BOOL QueryPerformanceFrequency(LONGLONG* frequency);
DWORD GetTickCount();
void Sleep(DWORD ms);
