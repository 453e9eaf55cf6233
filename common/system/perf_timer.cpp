/*
 * Measures elapsed time with the performance counter and keeps the whole state in one signed
 * number. Starting stores a counter reading, stopping turns it into negated elapsed ticks, and
 * starting again turns those back into an earlier start. The measuring overhead is taken once and
 * subtracted from later results.
 */
#include "common/system/perf_timer.h"

#include <mutex>

#include "platform/base/clock.h"

namespace {

struct CounterFacts {
    LONGLONG frequency = 1;
    LONGLONG overhead = 0;
};

LONGLONG Now() {
    LONGLONG value = 0;
    QueryPerformanceCounter(&value);
    return value;
}

// Measured once for the process: the counter frequency and the cost of one start-and-stop pair.
const CounterFacts& Facts() {
    static const CounterFacts facts = [] {
        CounterFacts f;
        LONGLONG frequency = 0;
        QueryPerformanceFrequency(&frequency);
        // Keeps the division in ElapsedMs away from zero.
        f.frequency = frequency == 0 ? 1 : frequency;
        // The cheapest of a few pairs, so that one preempted read does not skew every timer.
        f.overhead = -1;
        for (int i = 0; i < 8; ++i) {
            const LONGLONG start = Now();
            const LONGLONG stop = Now();
            const LONGLONG cost = stop > start ? stop - start : 0;
            // The initial -1 marks that no pair was measured yet, so the first cost is taken
            // whatever it is.
            if (f.overhead < 0 || cost < f.overhead) f.overhead = cost;
        }
        return f;
    }();
    return facts;
}

}  // namespace

CPerfTimer::CPerfTimer(BOOL start) {
    // Measures the overhead now, so that this work does not fall inside the first timed interval.
    Facts();
    if (start) Start(TRUE);
}

CPerfTimer::CPerfTimer(const CPerfTimer& other) { Assign(other); }

CPerfTimer& CPerfTimer::operator=(const CPerfTimer& other) {
    if (this != &other) Assign(other);
    return *this;
}

void CPerfTimer::Start(BOOL reset) {
    Lock();
    const LONGLONG now = Now();
    if (reset || counter_ == 0) {
        counter_ = now;
    } else if (counter_ < 0) {
        // Stopped after 300 ticks, the counter is -300; restarted at 1000 it becomes 700, as if
        // started 300 ticks ago.
        counter_ = now + counter_;  // set the start back by the elapsed ticks
    }
    Unlock();
}

void CPerfTimer::Stop() {
    Lock();
    if (counter_ > 0) {
        const LONGLONG elapsed = Now() - counter_ - Facts().overhead;
        counter_ = elapsed > 0 ? -elapsed : 0;
    }
    Unlock();
}

double CPerfTimer::ElapsedMs() const {
    Lock();
    LONGLONG ticks = counter_ > 0 ? Now() - counter_ - Facts().overhead : -counter_;
    Unlock();
    if (ticks < 0) ticks = 0;
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(Facts().frequency);
}

void CPerfTimer::Assign(const CPerfTimer& other) {
    if (this == &other) return;
    // The two locks are held one after the other, never together, so two timers assigned to each
    // other cannot deadlock.
    other.Lock();
    const LONGLONG value = other.counter_;
    other.Unlock();
    Lock();
    counter_ = value;
    Unlock();
}
