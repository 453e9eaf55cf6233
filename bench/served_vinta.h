// What the benchmarks of the service road share: a fresh root whose PC/SC service serves a simulated
// vinta with a processor card, and an application's connection to it through libwinscard (shared,
// T=1, a file of the card selected). Needs KVBENCH_PROGRAM_FOLDER, the folder of the built programs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/scard/winscard.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace bench {

inline constexpr const char* kServedReader = testing_support::ServedVinta::kDeviceName;
// The command each road's transmit benchmark sends: READ BINARY of the selected file.
inline constexpr BYTE kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x0A};

struct ServedVinta {
    testing_support::ScopedRoot root;
    testing_support::ServedVinta vinta{root.path(), KVBENCH_PROGRAM_FOLDER};
    testing_support::SimUsbRoot& sim = vinta.Sim();
    std::optional<std::uint32_t> reader;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;

    // Connects again (within 60 s); `card` is the new connection.
    bool Connect() {
        const bool connected = vinta.Connect();
        card = vinta.Card();
        return connected;
    }
    // Plugs the reader, starts the service and connects once `ready` (when given) says so, within
    // 60 s, then selects the file; false with the reason on the error output.
    bool Start(const std::function<bool(SCARDCONTEXT)>& ready = {}) {
        if (!vinta.Start({{"Protocol", 0}}) || !vinta.Connect(ready)) {
            std::fprintf(stderr, "the reader did not come up through the service: %s\n", vinta.Error().c_str());
            return false;
        }
        reader = vinta.Reader();
        context = vinta.Context();
        card = vinta.Card();
        if (!Select()) {
            std::fprintf(stderr, "the card did not select its file through the service\n");
            return false;
        }
        return true;
    }
    // Selects the file kReadBinary reads, on the connection; a reset of the card forgets it.
    bool Select() {
        static const BYTE kSelect[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
        BYTE answer[300];
        DWORD length = sizeof answer;
        return SCardTransmit(card, &g_rgSCardT1Pci, kSelect, sizeof kSelect, nullptr, answer, &length) ==
                   SCARD_S_SUCCESS &&
               length == 2 && answer[0] == 0x90 && answer[1] == 0x00;
    }
    // The benchmark of READ BINARY through libwinscard on the connection, under `name`.
    void RegisterTransmit(const char* name) {
        benchmark::RegisterBenchmark(name, [this](benchmark::State& state) {
            BYTE answer[300];
            for (auto _ : state) {
                DWORD got = sizeof answer;
                if (SCardTransmit(card, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, answer, &got) !=
                    SCARD_S_SUCCESS) {
                    state.SkipWithError("SCardTransmit failed");
                    break;
                }
            }
        })->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
    }
};

}  // namespace bench
