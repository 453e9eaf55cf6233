// What recent brief looks of one place found, so that a place whose answers come late stops looking
// for them: there every look fails and only burns the processor before the thread sleeps anyway.
// After kMissesToRest misses in a row the place sleeps at once; every kProbeEvery-th call of a
// resting place looks again, so that one whose answers became quick gets its look back with the
// first look that finds. A hit starts the count afresh. No clock, no locks: meant for records the
// looking thread alone touches (thread-local).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/base/brief_look.h"

namespace platform {

class LookRecord {
public:
    static constexpr std::uint8_t kMissesToRest = 4;
    static constexpr std::uint8_t kProbeEvery = 8;

    // Whether this call looks (a resting place counts its calls towards the next probe).
    bool ShouldLook() {
        if (misses_ < kMissesToRest) return true;
        if (++rested_ < kProbeEvery) return false;
        rested_ = 0;
        return true;
    }

    // What the look this call made found.
    void Note(bool found) {
        if (found) {
            misses_ = 0;
            rested_ = 0;
        } else if (misses_ < kMissesToRest) {
            ++misses_;
        }
    }

private:
    std::uint8_t misses_ = 0;  // looks in a row that found nothing, up to kMissesToRest
    std::uint8_t rested_ = 0;  // calls since the resting place last looked
};

// A thread's records of the places it looks from (or of the places whose recent outcomes it learns
// alike), each known by a key of three numbers (e.g. a device handle, the kind of call and its code).
// Kept in a small table found by the key's hash: a place that lands on another's entry takes it over
// with a fresh record (the other looks again until it has learnt anew), which only costs looks.
template <unsigned Size>
class LookRecords {
    static_assert(Size > 0 && (Size & (Size - 1)) == 0, "a power of two");

public:
    LookRecord& For(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const std::uint64_t key = (std::uint64_t{a} << 32 | b) ^ (std::uint64_t{c} * 0x9E3779B97F4A7C15ull);
        Entry& entry = entries_[(key * 0xD6E8FEB86659FD93ull) >> 32 & (Size - 1)];
        if (!entry.used || entry.a != a || entry.b != b || entry.c != c) entry = {a, b, c, true, {}};
        return entry.record;
    }

private:
    struct Entry {
        std::uint32_t a = 0, b = 0, c = 0;
        bool used = false;
        LookRecord record;
    };
    Entry entries_[Size];
};

// LookBriefly for a place with a record: skipped where recent looks found nothing (false at once),
// its outcome noted.
template <typename Found>
bool LookAsLearnt(LookRecord& record, std::chrono::nanoseconds span, Found&& found) {
    if (!record.ShouldLook()) return false;
    const bool came = LookBriefly(span, std::forward<Found>(found));
    record.Note(came);
    return came;
}

}  // namespace platform
