// The reader library against the PC/SC baseline, measured in the same run: one short READ BINARY
// through `reader_data` to a simulated USB reader, against an SCardControl round trip of the same bytes
// through a private pcscd to an IFD handler that answers at once. Prints each time and the ratio.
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
        benchmark::RegisterBenchmark("PcscdControlRoundTrip", [&baseline](benchmark::State& state) {
            uint8_t answer[64];
            size_t got = 0;
            for (auto _ : state) {
                if (!baseline.Control(kReadBinary, sizeof kReadBinary, answer, sizeof answer, &got)) {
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
    reporter.PrintRatio("reader_data READ BINARY vs SCardControl via pcscd", "ReaderDataRoundTrip",
                        "PcscdControlRoundTrip", 2.0);
    benchmark::Shutdown();
    return 0;
}
