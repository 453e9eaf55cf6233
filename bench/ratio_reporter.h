// The benchmarks' common report: Google Benchmark's console output as usual, each benchmark's time
// kept (the median when it ran repeatedly), and a line per figure with its ratio to the baseline
// measured in the same run. Not a benchmark itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/verdict.h"

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "<what>  <ratio> x baseline (limit <limit>) ok|OVER" (no limit when it is 0, an OVER counted by
    // bench/verdict.h); nothing when either figure is missing.
    void PrintRatio(const char* what, const char* measured, const char* baseline, double limit) const {
        const double m = Time(measured);
        const double b = Time(baseline);
        if (m < 0 || b <= 0) return;
        PrintLine(what, m / b, limit);
    }
    // A benchmark's time (its median when repeated); negative when it did not run.
    double Time(const char* name) const {
        auto it = times_.find(name);
        return it == times_.end() ? -1 : it->second;
    }
    // The line of PrintRatio for a ratio worked out by the caller; a limit of 0 prints none.
    static void PrintLine(const char* what, double ratio, double limit) {
        if (limit <= 0) {
            std::printf("%-52s %6.2f x baseline\n", what, ratio);
            return;
        }
        std::printf("%-52s %6.2f x baseline (limit %.1f) %s\n", what, ratio, limit, Verdict(ratio <= limit));
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace bench
