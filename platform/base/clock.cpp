/*
 * Routes the Windows-style time calls and Sleep through one replaceable clock. A process-wide
 * pointer starts at the system clock, SetClock swaps it, and the calls look it up afresh each
 * time, so a swap takes effect from the next call on.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t SteadyMs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::uint64_t SteadyUs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
    void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

SystemClock g_systemClock;
std::atomic<Clock*> g_clock{&g_systemClock};

}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

bool UsesSystemClock() { return g_clock.load(std::memory_order_acquire) == &g_systemClock; }

// The release store pairs with the acquire loads, so a thread that sees a new clock also sees it
// fully built.
void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_systemClock, std::memory_order_release); }

}  // namespace platform

ULONGLONG GetTickCount64() { return platform::GetClock().SteadyMs(); }

BOOL QueryPerformanceCounter(LONGLONG* counter) {
    if (counter == nullptr) return FALSE;
    *counter = static_cast<LONGLONG>(platform::GetClock().SteadyUs());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
    if (frequency == nullptr) return FALSE;
    *frequency = 1000000;
    return TRUE;
}

// Wraps after 2^32 ms, about 49.7 days. Unsigned differences stay right across the wrap: 5 -
// 4294967290 gives 11.
DWORD GetTickCount() { return static_cast<DWORD>(platform::GetClock().SteadyMs()); }

void Sleep(DWORD ms) { platform::GetClock().SleepMs(ms); }
