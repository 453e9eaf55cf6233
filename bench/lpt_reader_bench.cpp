// The parallel-port reader against the USB reader, measured in the same run: one short READ BINARY
// through `reader_data` to a simulated parallel-port reader (driver kvlpt in the system host, LPT1)
// and the same to a simulated USB reader (driver rdrwire), both through the reader library loaded by
// name as the suite's programs load it. Prints each time and the ratio, and the wake-ups of each road
// per exchange (this process and the system host), counted: the two roads differ by their threads'
// hand-overs more than by their work, and a loaded machine makes each hand-over cheaper or dearer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/ctapi_reader.h"
#include "bench/install_library.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "bench/wakeups.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/client/devices/kernel_control.h"
#include "testing/kernel_fixture.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr WORD kPortLpt = 51;
constexpr WORD kPortUsb1 = 52;

int Fail(const std::string& why) {
    std::fprintf(stderr, "the simulated readers did not open: %s\n", why.c_str());
    return 1;
}

void Register(const char* name, bench::CtapiReader& reader) {
    benchmark::RegisterBenchmark(name, [&reader](benchmark::State& state) {
        uint8_t answer[300];
        for (auto _ : state) {
            WORD length = sizeof answer;
            if (!reader.Exchange(0, kReadBinary, sizeof kReadBinary, answer, &length)) {
                state.SkipWithError("reader_data failed");
                break;
            }
        }
    })->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    testing_support::SimUsbRoot sim;
    if (!sim.Start()) return Fail(sim.Error());
    testing_support::RegisterDriverService("kvlpt", "kvlpt");
    registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineLpt), "Installed", 1);
    if (platform::client::LoadKernelDriver("kvlpt") != 0) return Fail("the driver kvlpt did not load");
    auto usb = sim.Plug("vinta");
    auto lpt = sim.Control().Plug("lpt-vinta");
    if (!usb || !lpt) return Fail(sim.Error() + sim.Control().LastError());
    if (!sim.Control().InsertCard(*usb, "processor") || !sim.Control().InsertCard(*lpt, "processor"))
        return Fail("the cards did not go in");
    if (!bench::InstallLibrary(KVBENCH_LIBRARY_FOLDER, "librdrlink32.so"))
        return Fail("rdrlink32 could not be put into the install folder");
    bench::CtapiReader parallel, usbReader;
    if (!parallel.Open(1, kPortLpt)) return Fail("the parallel-port reader");
    if (!usbReader.Open(2, kPortUsb1)) return Fail("the USB reader");
    Register("ParallelReadBinary", parallel);
    Register("UsbReadBinary", usbReader);

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The verdict from short rounds that time both roads in turn: the repetitions above run one road
    // after the other, and the machine's load between them moved their ratio more than its margin.
    auto readBinary = [](bench::CtapiReader& reader) {
        uint8_t answer[300];
        WORD length = sizeof answer;
        return reader.Exchange(0, kReadBinary, sizeof kReadBinary, answer, &length);
    };
    const bench::RoundRatios rounds = bench::TimeInRounds([&] { return readBinary(parallel); },
                                                          [&] { return readBinary(usbReader); }, 101, 10);
    bench::PrintRounds("reader_data READ BINARY, parallel port vs USB", rounds, 10, 1.5);
    const std::vector<pid_t> host = bench::ProcessesOfRoot(root.path().string());
    for (auto [what, reader] : {std::pair<const char*, bench::CtapiReader*>{"parallel port", &parallel},
                                {"USB", &usbReader}}) {
        const bench::Wakeups counted = bench::CountWakeups(host, 2000, [reader = reader] {
            uint8_t answer[300];
            WORD length = sizeof answer;
            return reader->Exchange(0, kReadBinary, sizeof kReadBinary, answer, &length);
        });
        std::printf("Wake-ups per READ BINARY, %s: %.1f (%s)\n", what, counted.total, counted.byProcess.c_str());
    }
    benchmark::Shutdown();
    platform::client::UnloadKernelDriver("kvlpt");
    return bench::ExitCode();
}
