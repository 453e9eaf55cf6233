// The reader library against the PC/SC baseline, measured in the same run: one short READ BINARY
// through `reader_data` to a simulated USB reader, against an SCardControl round trip of the same bytes
// through a private pcscd to an IFD handler that answers at once. Prints each time and the ratio.
// Without root the baseline cannot start: the benchmark says why and reports our time alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bench/ctapi_reader.h"
#include "bench/install_library.h"
#include "bench/pcsc/pcscd_baseline.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "common/cardaccess/ctapi_dll.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr WORD kPortUsb1 = 52;

// Ours: a simulated USB reader in a fresh root with its processor card powered and a file selected,
// opened through the reader library loaded by name as the suite's programs load it.
class OurReader {
public:
    bool Open() {
        if (!sim_.Start()) return Fail(sim_.Error());
        auto reader = sim_.Plug("vinta");
        if (!reader) return Fail(sim_.Error());
        if (!sim_.Control().InsertCard(*reader, "processor")) return Fail("the card did not go in");
        if (!bench::InstallLibrary(KVBENCH_LIBRARY_FOLDER, "librdrlink32.so"))
            return Fail("rdrlink32 could not be put into the install folder");
        if (!reader_.Open(1, kPortUsb1)) return Fail("the reader did not open through rdrlink32");
        return true;
    }
    bool Exchange(BYTE dad, const uint8_t* command, size_t size, uint8_t* answer, WORD* length) {
        return reader_.Exchange(dad, command, size, answer, length);
    }
    const std::string& Why() const { return why_; }

private:
    bool Fail(const std::string& why) {
        why_ = why;
        return false;
    }
    testing_support::SimUsbRoot sim_;
    bench::CtapiReader reader_;
    std::string why_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::PcscdBaseline baseline;  // before any thread: it moves the process into its own mount namespace
    const bool withBaseline = baseline.Start(KVBENCH_ECHO_IFD);
    if (!withBaseline) std::printf("baseline: no private pcscd (%s); our time alone\n", baseline.Why().c_str());

    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    OurReader ours;
    if (!ours.Open()) {
        std::fprintf(stderr, "the simulated reader did not open: %s\n", ours.Why().c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("ReaderDataRoundTrip", [&ours](benchmark::State& state) {
        uint8_t answer[300];
        for (auto _ : state) {
            WORD length = sizeof answer;
            if (!ours.Exchange(0, kReadBinary, sizeof kReadBinary, answer, &length)) {
                state.SkipWithError("reader_data failed");
                break;
            }
        }
    })->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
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
    // The verdict from short rounds that time both roads in turn: the repetitions above run one road
    // after the other, and the machine's load between them moved their ratio more than its margin.
    if (withBaseline) {
        const bench::RoundRatios rounds = bench::TimeInRounds(
            [&ours] {
                uint8_t answer[300];
                WORD length = sizeof answer;
                return ours.Exchange(0, kReadBinary, sizeof kReadBinary, answer, &length);
            },
            [&baseline] {
                uint8_t answer[64];
                size_t got = 0;
                return baseline.Control(kReadBinary, sizeof kReadBinary, answer, sizeof answer, &got);
            },
            101, 20);
        bench::PrintRounds("reader_data READ BINARY vs SCardControl via pcscd", rounds, 20, 2.0);
    }
    benchmark::Shutdown();
    return bench::ExitCode();
}
