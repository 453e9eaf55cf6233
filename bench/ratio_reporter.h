// The benchmarks' common report: Google Benchmark's console output as usual, each benchmark's time
// kept (the median when it ran repeatedly), and a line per figure with its ratio to the baseline
// measured in the same run. Not a benchmark itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

    // "<what>  <ratio> x baseline (limit <limit>) ok|OVER"; nothing when either figure is missing.
    void PrintRatio(const char* what, const char* measured, const char* baseline, double limit) const {
        auto m = times_.find(measured);
        auto b = times_.find(baseline);
        if (m == times_.end() || b == times_.end() || b->second <= 0) return;
        const double ratio = m->second / b->second;
        std::printf("%-52s %6.2f x baseline (limit %.1f) %s\n", what, ratio, limit,
                    ratio <= limit ? "ok" : "OVER");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace bench
