// What the benchmarks of the service road share: a fresh root whose PC/SC service serves a simulated
// vinta with a processor card, and an application's connection to it through libwinscard (shared,
// T=1, a file of the card selected). Needs KVBENCH_PROGRAM_FOLDER, the folder of the built programs.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "platform/scard/winscard.h"
#include "testing/installed_card_service.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace bench {

inline constexpr const char* kServedReader = "VARNOX Kavira pinpad/vinta USB 52";
// The command each road's transmit benchmark sends: READ BINARY of the selected file.
inline constexpr BYTE kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x0A};

struct ServedVinta {
    testing_support::ScopedRoot root;
    testing_support::SimUsbRoot sim;
    testing_support::InstalledCardService service{root.path(), KVBENCH_PROGRAM_FOLDER};
    std::optional<std::uint32_t> reader;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;

    bool Connect() {
        return SCardConnectA(context, kServedReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    }
    // Plugs the reader, starts the service and connects once `ready` (when given) says so, within
    // 60 s; false with the reason on the error output.
    bool Start(const std::function<bool(SCARDCONTEXT)>& ready = {}) {
        if (!sim.Start() || !(reader = sim.Plug("vinta")) || !sim.Control().InsertCard(*reader, "processor")) {
            std::fprintf(stderr, "the simulated reader did not come: %s\n", sim.Error().c_str());
            return false;
        }
        if (!service.Start({{"Protocol", 0}})) {
            std::fprintf(stderr, "the service did not start: %s\n", service.Error().c_str());
            return false;
        }
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        bool connected = false;
        for (int i = 0; i < 600 && !connected; ++i) {
            connected = (!ready || ready(context)) && Connect();
            if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!connected || !Select()) {
            std::fprintf(stderr, "the reader did not come up through the service\n");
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
