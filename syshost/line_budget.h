// A bound on how often lines of one kind are written to a log.
#pragma once

#include <chrono>
#include <cstdint>

namespace syshost {

// How often lines of one kind (those one user's doing causes: his connections' ends, his refused and
// waiting requests) are written: a burst of `burst` at once, then one per `period`; the lines left out
// meanwhile are counted and told with the next one written. Not locked: its user's lock guards it.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineBudget(int burst = 20, Clock::duration period = std::chrono::seconds(1))
        : burst_(burst), period_(period), tokens_(burst) {}

    // Whether a line may be written now. When it may, `leftOut` is how many lines of its kind were
    // left out since the last one written.
    bool Admit(Clock::time_point now, std::uint64_t& leftOut);

private:
    int burst_;
    Clock::duration period_;
    int tokens_;
    Clock::time_point refilled_{};
    std::uint64_t leftOut_ = 0;
};

inline bool LineBudget::Admit(Clock::time_point now, std::uint64_t& leftOut) {
    leftOut = 0;
    if (refilled_ == Clock::time_point{}) refilled_ = now;
    if (now > refilled_ && period_.count() > 0) {
        const auto earned = (now - refilled_) / period_;
        if (earned > 0) {
            tokens_ = earned >= burst_ - tokens_ ? burst_ : tokens_ + static_cast<int>(earned);
            refilled_ += earned * period_;
            if (tokens_ == burst_) refilled_ = now;
        }
    }
    if (tokens_ == 0) {
        ++leftOut_;
        return false;
    }
    --tokens_;
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}

}  // namespace syshost
