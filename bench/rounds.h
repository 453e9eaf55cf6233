// Roads timed in turn, round by round: each round times a few calls of every road one right after the
// other, in an order that turns from round to round, so that a change of the machine's load falls on
// all roads of a round alike, and the round's ratio is taken from its own times. The figure judged is
// the median of many rounds' ratios; the quartiles of the rounds and the span in which the median of
// such a run falls 19 times in 20 (distribution-free, from the ranks) are printed beside it, so that a
// verdict near the limit shows as one. Not a benchmark itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/verdict.h"

namespace bench {

// The per-round ratios of a run, sorted.
class RoundRatios {
public:
    RoundRatios() = default;
    explicit RoundRatios(std::vector<double> ratios) : ratios_(std::move(ratios)) {
        std::sort(ratios_.begin(), ratios_.end());
    }
    bool Empty() const { return ratios_.empty(); }
    std::size_t Count() const { return ratios_.size(); }
    double Median() const { return Quantile(0.5); }
    // Linear between the ranks, as the sample's quantile.
    double Quantile(double q) const {
        if (ratios_.empty()) return 0;
        const double at = q * static_cast<double>(ratios_.size() - 1);
        const std::size_t low = static_cast<std::size_t>(std::floor(at));
        const std::size_t high = std::min(low + 1, ratios_.size() - 1);
        return ratios_[low] + (ratios_[high] - ratios_[low]) * (at - static_cast<double>(low));
    }
    // The ranks between which the median of the rounds' population lies with about 95% confidence
    // (binomial, in its normal form: n/2 -+ 0.98 sqrt(n)).
    double MedianLow() const { return ratios_.empty() ? 0 : ratios_[MedianRank(-1)]; }
    double MedianHigh() const { return ratios_.empty() ? 0 : ratios_[MedianRank(+1)]; }
    double Min() const { return ratios_.empty() ? 0 : ratios_.front(); }
    double Max() const { return ratios_.empty() ? 0 : ratios_.back(); }

private:
    // 1-based ranks j = n/2 - 0.98 sqrt(n) and k = 1 + n/2 + 0.98 sqrt(n), rounded outwards.
    std::size_t MedianRank(int side) const {
        const double n = static_cast<double>(ratios_.size());
        const double spread = 0.98 * std::sqrt(n);
        const double rank = side < 0 ? std::floor(n / 2 - spread) : std::ceil(1 + n / 2 + spread);
        return static_cast<std::size_t>(std::clamp(rank, 1.0, n) - 1);
    }
    std::vector<double> ratios_;
};

// Times `calls` calls of each road per round for `rounds` rounds (the roads in an order that turns
// from round to round) and makes each round's ratio with `ratio` from the roads' times per call, in
// the order of `roads`. Empty when a call failed. A first round, not counted, has every road run once.
inline RoundRatios TimeInRounds(const std::vector<std::function<bool()>>& roads, int rounds, int calls,
                                const std::function<double(const std::vector<double>&)>& ratio) {
    const std::size_t n = roads.size();
    std::vector<double> perCall(n);
    std::vector<double> ratios;
    for (int round = -1; round < rounds; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t road = (static_cast<std::size_t>(round + 1) + i) % n;
            const auto start = std::chrono::steady_clock::now();
            for (int call = 0; call < calls; ++call)
                if (!roads[road]()) return RoundRatios();
            perCall[road] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
        }
        if (round >= 0) ratios.push_back(ratio(perCall));
    }
    return RoundRatios(std::move(ratios));
}

// The common case: one road against its baseline (measured / baseline per round).
inline RoundRatios TimeInRounds(const std::function<bool()>& measured, const std::function<bool()>& baseline,
                                int rounds, int calls) {
    return TimeInRounds({measured, baseline}, rounds, calls,
                        [](const std::vector<double>& t) { return t[0] / t[1]; });
}

// "<what>  <median> x baseline (limit <limit>) ok|OVER" and, below it, the rounds' spread; a limit of
// 0 prints none. Nothing but a note when the rounds did not run.
inline void PrintRounds(const char* what, const RoundRatios& rounds, int calls, double limit) {
    if (rounds.Empty()) {
        std::printf("%s: the rounds did not run (a call failed)\n", what);
        return;
    }
    const double median = rounds.Median();
    if (limit <= 0)
        std::printf("%-52s %6.2f x baseline\n", what, median);
    else
        std::printf("%-52s %6.2f x baseline (limit %.1f) %s\n", what, median, limit, Verdict(median <= limit));
    std::printf("  (median of %zu interleaved rounds of %d calls per road; 95%% span of the median %.2f-%.2f;"
                " rounds' quartiles %.2f-%.2f, least %.2f, most %.2f)\n",
                rounds.Count(), calls, rounds.MedianLow(), rounds.MedianHigh(), rounds.Quantile(0.25),
                rounds.Quantile(0.75), rounds.Min(), rounds.Max());
}

}  // namespace bench
