// The keyboard reader through the reader library against its own second library, in the same run:
// one short READ BINARY through `reader_data` on port 50 (rdrlink32 passing it on to kbcore) against
// the same CT_data called on kbcore directly, both to the simulated keyboard reader on its line,
// served in this process. Prints each time and the ratio (goal: at most 1.3).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bench/install_library.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/reader_model.h"
#include "simulator/lines/sim_keyboard_line.h"
#include "testing/temp_root.h"

namespace {

const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr WORD kPortKeyboard = 50;

bool Setup(CCtapiDll& dll) {
    const std::vector<std::vector<uint8_t>> setup = {
        {0x20, 0x11, 0x00, 0x00, 0x00},
        {0x20, 0x12, 0x01, 0x01, 0x00},
        {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xD2, 0x76, 0x00, 0x01, 0x99, 0x4B, 0x56, 0x01},
        {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01},
    };
    for (const auto& command : setup) {
        uint8_t answer[300];
        WORD length = sizeof answer;
        BYTE dad = command[0] == 0x20 ? 1 : 0, sad = 2;
        if (dll.GetDataEntry()(dll.GetCtn(), &dad, &sad, static_cast<WORD>(command.size()),
                               const_cast<uint8_t*>(command.data()), &length, answer) != 0)
            return false;
    }
    return true;
}

void RoundTrips(benchmark::State& state, CCtapiDll& dll) {
    uint8_t answer[300];
    for (auto _ : state) {
        WORD length = sizeof answer;
        BYTE dad = 0, sad = 2;
        if (dll.GetDataEntry()(dll.GetCtn(), &dad, &sad, sizeof kReadBinary, const_cast<uint8_t*>(kReadBinary),
                               &length, answer) != 0) {
            state.SkipWithError("CT_data failed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    sim::SimKeyboardLine line(*sim::FindModel("kb"), root.path() / "dev" / "KBRDR");
    if (!line.Start()) {
        std::fprintf(stderr, "the keyboard line did not start\n");
        return 1;
    }
    line.Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(0), "Installed", 1);
    registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(0), "UseCardMon", 0);
    if (!bench::InstallLibrary(KVBENCH_LIBRARY_FOLDER, "librdrlink32.so") ||
        !bench::InstallLibrary(KVBENCH_LIBRARY_FOLDER, "libkbcore.so")) {
        std::fprintf(stderr, "the libraries could not be put into the install folder\n");
        return 1;
    }
    CCtapiDll library, direct;
    if (!library.Load("rdrlink32.dll", TRUE) || library.Init(1, kPortKeyboard) != 0 || !Setup(library)) {
        std::fprintf(stderr, "the keyboard reader did not open through rdrlink32\n");
        return 1;
    }
    if (!direct.Load("kbcore.DLL") || direct.Init(2, 1) != 0 || !Setup(direct)) {
        std::fprintf(stderr, "kbcore did not open\n");
        return 1;
    }
    benchmark::RegisterBenchmark("KbReaderDataRoundTrip", [&](benchmark::State& s) { RoundTrips(s, library); })
        ->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("KbcoreCtDataRoundTrip", [&](benchmark::State& s) { RoundTrips(s, direct); })
        ->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The verdict from short rounds that time both roads in turn: the repetitions above run one road
    // after the other, and the machine's load between them moved their ratio more than its margin.
    auto readBinary = [](CCtapiDll& dll) {
        uint8_t answer[300];
        WORD length = sizeof answer;
        BYTE dad = 0, sad = 2;
        return dll.GetDataEntry()(dll.GetCtn(), &dad, &sad, sizeof kReadBinary, const_cast<uint8_t*>(kReadBinary),
                                  &length, answer) == 0;
    };
    const bench::RoundRatios rounds =
        bench::TimeInRounds([&] { return readBinary(library); }, [&] { return readBinary(direct); }, 101, 20);
    bench::PrintRounds("reader_data READ BINARY, keyboard reader", rounds, 20, 1.3);
    direct.Close();
    library.Close();
    benchmark::Shutdown();
    return bench::ExitCode();
}
