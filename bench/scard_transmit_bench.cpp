// The smart-card subsystem against the PC/SC baseline, measured in the same run: an SCardTransmit round
// trip (a short READ BINARY) to the smart-card test driver, against the same call through a private
// pcscd to an IFD handler that answers at once. Prints each time and the ratio.
// Without root the baseline cannot start: the benchmark says why and reports our time alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "bench/pcsc/pcscd_baseline.h"
#include "bench/ratio_reporter.h"

namespace {

const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

}  // namespace

int main(int argc, char** argv) {
    bench::PcscdBaseline baseline;  // before any thread: it moves the process into its own mount namespace
    const bool withBaseline = baseline.Start(KVBENCH_ECHO_IFD);
    if (!withBaseline) std::printf("baseline: no private pcscd (%s); our time alone\n", baseline.Why().c_str());

    if (withBaseline) {
        benchmark::RegisterBenchmark("PcscdTransmitRoundTrip", [&baseline](benchmark::State& state) {
            uint8_t answer[64];
            size_t got = 0;
            for (auto _ : state) {
                if (!baseline.Transmit(kReadBinary, sizeof kReadBinary, answer, sizeof answer, &got)) {
                    state.SkipWithError(baseline.Why().c_str());
                    break;
                }
            }
        })->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    }

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("SCardTransmit: ours vs pcscd", "ScardTransmitRoundTrip", "PcscdTransmitRoundTrip", 1.5);
    benchmark::Shutdown();
    return 0;
}
