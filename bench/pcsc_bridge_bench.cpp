// The bridge for Linux PC/SC programs against the suite's own road, in the same run: one
// SCardTransmit (READ BINARY) from a pcsc-lite client through a private pcscd and the bridge's IFD
// handler to a simulated vinta behind the PC/SC service, against the same call made directly through
// libwinscard, and against what pcscd's own hop costs: the same call through the same pcscd to a
// second reader whose handler answers at once but on another thread of its own, as the bridge's
// answer comes from elsewhere. The goal: the bridge at most 1.1 times the direct road and that hop
// together (the median of many short rounds that time the three in turn; the rounds' spread beside it). Then the
// card's insertion through the simulator's control until pcsc-lite's SCardGetStatusChange returns:
// median and 95th percentile of 30 insertions.
// Without pcscd, the bridge, or root or user namespaces for the private pcscd it cannot run: it says
// why and ends with 1, so that `./run bench` lists it among the benchmarks that failed.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "bench/served_vinta.h"
#include "pcscbridge/pcsclite_client.h"
#include "pcscbridge/private_pcscd.h"
#include "platform/scard/winscard.h"
#include "testing/installed_card_service.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kReader = bench::kServedReader;
constexpr int kInsertions = 30;
constexpr int kRounds = 101;   // of the bridge's ratio
constexpr int kPerRound = 40;  // calls of each road per round
using bench::kReadBinary;

// A benchmark that cannot run measured nothing: never a pass.
int CannotRun(const std::string& why) {
    std::fprintf(stderr, "pcsc_bridge_bench cannot run here: %s; nothing measured\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string bridge = KVBENCH_PROGRAM_FOLDER "/libkavira_ifd.so";
    if (::access("/usr/sbin/pcscd", X_OK) != 0) return CannotRun("no pcscd (/usr/sbin/pcscd)");
    if (::access(bridge.c_str(), R_OK) != 0) return CannotRun("no bridge (" + bridge + ")");
    std::string why;
    if (!pcscbridge::EnterPrivateRunFolder(&why)) return CannotRun("no private pcscd (" + why + ")");  // before any thread
    bench::ServedVinta served;
    if (!served.Start()) return 1;
    testing_support::ScopedRoot& root = served.root;
    testing_support::SimUsbRoot& sim = served.sim;
    const std::optional<std::uint32_t> reader = served.reader;
    SCARDCONTEXT context = served.context;
    SCARDHANDLE& card = served.card;
    BYTE answer[300];
    // Then the bridge: pcscd powers the card when it first sees it, which the direct connection would
    // see as a reset, so that one is made again afterwards.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    pcscbridge::PrivatePcscd daemon;
    const std::string root_ = root.path().string();
    constexpr const char* kHopReader = "Kavira Bench Hop";
    std::vector<pcscbridge::PcscdReader> readers = {
        {kReader, root_ + ":" + kReader, KVBENCH_PROGRAM_FOLDER "/libkavira_ifd.so"}};
#ifdef KVBENCH_ECHO_IFD_THREADED
    readers.push_back({kHopReader, "/dev/null", KVBENCH_ECHO_IFD_THREADED});
#endif
    if (!daemon.Start(readers, {"KAVIRA_ROOT=" + root_})) {
        std::fprintf(stderr, "the private pcscd did not start: %s\n", daemon.Why().c_str());
        return 1;
    }
    pcscbridge::PcscLiteClient client;
    std::uintptr_t bridged = 0;
    std::uintptr_t hop = 0;
    std::string bridgedName, hopName;  // pcsc-lite's names begin with the configured ones
    for (const std::string& name : client.Load() ? client.Readers() : std::vector<std::string>{}) {
        if (name.rfind(kReader, 0) == 0) bridgedName = name;
        if (name.rfind(kHopReader, 0) == 0) hopName = name;
    }
    bool connected = false;
    for (int i = 0; i < 300 && !bridgedName.empty() && !connected; ++i) {
        connected = client.Connect(bridgedName, false, &bridged) == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!connected) {
        std::fprintf(stderr, "no card through pcscd and the bridge: %s\n", daemon.Log(1000).c_str());
        return 1;
    }
    if (!hopName.empty() && client.Connect(hopName, false, &hop) != 0) {
        std::fprintf(stderr, "no card on pcscd's second reader: %s\n", daemon.Log(1000).c_str());
        return 1;
    }
    // pcscd's power-up reset the card, which forgot the selected file: both roads would read an error.
    if (!served.Connect() || !served.Select()) {
        std::fprintf(stderr, "no direct connection beside the bridge's\n");
        return 1;
    }
    // Both roads must read the file (its bytes and 90 00), not measure an error answer.
    BYTE direct[300];
    DWORD directLength = sizeof direct;
    std::size_t bridgedLength = sizeof answer;
    if (SCardTransmit(card, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, direct, &directLength) !=
            SCARD_S_SUCCESS ||
        client.Transmit(bridged, kReadBinary, sizeof kReadBinary, answer, &bridgedLength) != 0 ||
        directLength != kReadBinary[4] + 2u || bridgedLength != directLength ||
        std::memcmp(direct, answer, directLength) != 0 || direct[directLength - 2] != 0x90) {
        std::fprintf(stderr, "READ BINARY does not read the file on both roads alike\n");
        return 1;
    }

    served.RegisterTransmit("DirectTransmit");
    // READ BINARY through pcscd on a pcsc-lite connection, under `name`.
    auto registerThroughPcscd = [&](const char* name, std::uintptr_t handle) {
        benchmark::RegisterBenchmark(name, [&, name, handle](benchmark::State& state) {
            for (auto _ : state) {
                std::size_t got = sizeof answer;
                const long rc = client.Transmit(handle, kReadBinary, sizeof kReadBinary, answer, &got);
                if (rc != 0) {
                    state.SkipWithError((std::string(name) + ": " + client.Describe(rc)).c_str());
                    break;
                }
            }
        })->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
    };
    registerThroughPcscd("BridgeTransmit", bridged);
    if (hop != 0) registerThroughPcscd("PcscdHopTransmit", hop);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The goal's ratio in rounds: each round times the three roads one right after the other (in an
    // order that turns from round to round), so that a change of the machine's load falls on all three
    // of a round alike; the median of many short rounds is the figure, their spread printed beside it.
    if (hop != 0) {
        const std::vector<std::function<bool()>> roads = {
            [&] {
                DWORD got = sizeof answer;
                return SCardTransmit(card, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, answer, &got) ==
                       SCARD_S_SUCCESS;
            },
            [&] {
                std::size_t got = sizeof answer;
                return client.Transmit(bridged, kReadBinary, sizeof kReadBinary, answer, &got) == 0;
            },
            [&] {
                std::size_t got = sizeof answer;
                return client.Transmit(hop, kReadBinary, sizeof kReadBinary, answer, &got) == 0;
            }};
        // direct, bridge, pcscd's own hop
        const bench::RoundRatios rounds = bench::TimeInRounds(
            roads, kRounds, kPerRound, [](const std::vector<double>& t) { return t[1] / (t[0] + t[2]); });
        bench::PrintRounds("SCardTransmit: bridge vs libwinscard + pcscd's own hop", rounds, kPerRound, 1.1);
    } else {
        std::printf("pcscd's own hop was not measured: the bridge against libwinscard alone\n");
    }
    reporter.PrintRatio("SCardTransmit: through pcscd and the bridge vs libwinscard", "BridgeTransmit",
                        "DirectTransmit", 0);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    client.Disconnect(bridged);
    if (hop != 0) client.Disconnect(hop);

    // Insertions: the card out (seen through pcscd), then in, timed until pcscd's status wait has it.
    std::vector<double> ms;
    for (int i = 0; i < kInsertions; ++i) {
        sim.Control().RemoveCard(*reader);
        if (!client.WaitForCard(bridgedName, false, 10000)) break;
        const auto start = std::chrono::steady_clock::now();
        sim.Control().InsertCard(*reader, "processor");
        if (!client.WaitForCard(bridgedName, true, 10000)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (ms.size() == kInsertions) {
        std::sort(ms.begin(), ms.end());
        std::printf("Card insertion through the bridge until pcscd's SCardGetStatusChange: median %.1f ms, 95th "
                    "percentile %.1f ms\n",
                    (ms[kInsertions / 2 - 1] + ms[kInsertions / 2]) / 2, ms[kInsertions * 95 / 100]);
    } else {
        std::printf("Card insertion through the bridge: only %zu of %d insertions were seen\n", ms.size(),
                    kInsertions);
    }
    SCardReleaseContext(context);
    benchmark::Shutdown();
    return bench::ExitCode();
}
