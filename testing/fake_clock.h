// A clock for tests: time stands still until the test (or a sleep) moves it. Installed for the
// lifetime of the object.
#pragma once

#include <atomic>

#include "platform/base/clock.h"

namespace testing_support {

class FakeClock final : public platform::Clock {
public:
    FakeClock() { platform::SetClock(this); }
    ~FakeClock() override { platform::SetClock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::uint64_t SteadyMs() override { return ms_.load(); }
    std::chrono::system_clock::time_point Now() override {
        return wallStart_ + std::chrono::milliseconds(ms_.load());
    }
    // Sleeping moves time on at once, unless time is held: then only Advance moves it, and a timed
    // wait lasts until the test moves the clock past its end.
    void SleepMs(std::uint32_t ms) override {
        if (!held_) ms_ += ms;
    }
    void HoldTime(bool held) { held_ = held; }
    bool TimeHeld() const { return held_.load(); }

    void Advance(std::uint64_t ms) { ms_ += ms; }
    void SetWallStart(std::chrono::system_clock::time_point start) { wallStart_ = start; }

private:
    std::atomic<std::uint64_t> ms_{1000};
    std::atomic<bool> held_{false};
    std::chrono::system_clock::time_point wallStart_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

}  // namespace testing_support
