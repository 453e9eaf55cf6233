// The PC/SC service's road against the PC/SC baseline, in the same run: one SCardTransmit (READ
// BINARY) from an application through the host's resource manager, the USB reader driver's service
// bridge, the installed service's request manager, the reader library and the raw channel to a
// simulated vinta, against the same call through a private pcscd to an IFD handler that answers at
// once. Then the card's insertion through the simulator's control until SCardGetStatusChange returns:
// median and 95th percentile of 50 insertions, and the same through pcscd, whose handler learns of the
// card at once. The insertion's wake-ups, by process, are a line of their own with their limit.
// Without root the baseline cannot start: the benchmark says why and reports our figures alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/pcsc/pcscd_baseline.h"
#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "bench/served_vinta.h"
#include "bench/wakeups.h"
#include "platform/scard/winscard.h"
#include "testing/installed_card_service.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kReader = bench::kServedReader;
using bench::kReadBinary;
// The card insertion's goals: the median time until the program's status wait returns, and the
// sleeps of every process on the road (the program, the system host, the service) per insertion.
constexpr double kInsertionGoalMs = 0.8;
constexpr double kInsertionWakeUps = 15;

bool Listed(SCARDCONTEXT context) {
    char names[4096];
    DWORD length = sizeof names;
    if (SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS) return false;
    for (const char* p = names; *p != '\0'; p += std::char_traits<char>::length(p) + 1)
        if (std::string(p) == kReader) return true;
    return false;
}

// Waits until the reader's state has (or lacks) a card; false after 10 s. The wait starts from the
// state before the change, as a program that saw it waits: one call, which the change ends.
bool WaitForCard(SCARDCONTEXT context, bool present) {
    SCARD_READERSTATEA state{};
    state.szReader = kReader;
    state.dwCurrentState = present ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
    for (int i = 0; i < 100; ++i) {
        SCardGetStatusChangeA(context, 100, &state, 1);
        if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    return false;
}

// Median and 95th percentile of 50 insertions, or how many were seen; the median (negative when
// some were not seen).
double Report(const char* what, std::vector<double> ms, double sleeps, const std::string& byProcess) {
    if (ms.size() != 50) {
        std::printf("%s: only %zu of 50 insertions were seen\n", what, ms.size());
        return -1;
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[24] + ms[25]) / 2;
    std::printf("%s: median %.2f ms, 95th percentile %.2f ms, %.1f wake-ups each (%s)\n", what, median, ms[47],
                sleeps / 50, byProcess.c_str());
    return median;
}

// The sleeps of this process and of `road`, each.
std::vector<std::uint64_t> SleepsOf(const std::vector<pid_t>& road) {
    std::vector<std::uint64_t> each{bench::Sleeps(::getpid())};
    for (pid_t pid : road) each.push_back(bench::Sleeps(pid));
    return each;
}

// The sleeps of the calling thread so far.
std::uint64_t ThreadSleeps() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

// Adds the sleeps each process slept between `before` and `after` to `each`. A thread that ended
// meanwhile took its count with it: the process counts nothing then.
void AddSleeps(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after,
               std::vector<std::uint64_t>& each) {
    for (std::size_t p = 0; p < after.size(); ++p) each[p] += after[p] > before[p] ? after[p] - before[p] : 0;
}

double Total(const std::vector<std::uint64_t>& each) {
    return static_cast<double>(std::accumulate(each.begin(), each.end(), std::uint64_t{0}));
}

// "caller 2.0, syshost 13.1, ...": the sleeps counted per process, per insertion.
std::string ByProcess(const std::vector<pid_t>& road, const std::vector<std::uint64_t>& sleeps) {
    std::string text;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f", text.empty() ? "" : ", ",
                      i == 0 ? "caller" : bench::ProcessName(road[i - 1]).c_str(), static_cast<double>(sleeps[i]) / 50);
        text += part;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bench::PcscdBaseline baseline;  // before any thread: it moves the process into its own mount namespace
    const bool withBaseline = baseline.Start(KVBENCH_ECHO_IFD);
    if (!withBaseline) std::printf("baseline: no private pcscd (%s); our time alone\n", baseline.Why().c_str());

    bench::ServedVinta served;
    if (!served.Start(Listed)) return 1;
    testing_support::SimUsbRoot& sim = served.sim;
    const std::optional<std::uint32_t> reader = served.reader;
    SCARDCONTEXT context = served.context;
    SCARDHANDLE& card = served.card;

    served.RegisterTransmit("ServiceRoadTransmit");
    if (withBaseline) {
        benchmark::RegisterBenchmark("PcscdTransmitRoundTrip", [&baseline](benchmark::State& state) {
            uint8_t out[64];
            size_t got = 0;
            for (auto _ : state) {
                if (!baseline.Transmit(kReadBinary, sizeof kReadBinary, out, sizeof out, &got)) {
                    state.SkipWithError(baseline.Why().c_str());
                    break;
                }
            }
        })->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The verdict from short rounds that time both roads in turn: the repetitions above run one road
    // after the other, and the machine's load between them moved their ratio more than its margin.
    if (withBaseline) {
        const bench::RoundRatios rounds = bench::TimeInRounds(
            [&card] {
                BYTE answer[300];
                DWORD got = sizeof answer;
                return SCardTransmit(card, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, answer, &got) ==
                       SCARD_S_SUCCESS;
            },
            [&baseline] {
                uint8_t out[64];
                size_t got = 0;
                return baseline.Transmit(kReadBinary, sizeof kReadBinary, out, sizeof out, &got);
            },
            101, 40);
        bench::PrintRounds("SCardTransmit: service road vs pcscd", rounds, 40, 3.5);
    }

    // The wake-ups each road costs per transmit, counted (not estimated) over 2000 transmits.
    const std::vector<pid_t> ourRoad = bench::ProcessesOfRoot(served.root.path().string());
    const bench::Wakeups ours = bench::CountWakeups(ourRoad, 2000, [&card] {
        BYTE answer[300];
        DWORD got = sizeof answer;
        return SCardTransmit(card, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, answer, &got) ==
               SCARD_S_SUCCESS;
    });
    std::printf("Wake-ups per SCardTransmit, service road: %.1f (%s)\n", ours.total, ours.byProcess.c_str());
    std::vector<pid_t> pcscdRoad;
    if (withBaseline) {
        pcscdRoad.push_back(baseline.DaemonPid());
        const bench::Wakeups theirs = bench::CountWakeups(pcscdRoad, 2000, [&baseline] {
            uint8_t out[64];
            size_t got = 0;
            return baseline.Transmit(kReadBinary, sizeof kReadBinary, out, sizeof out, &got);
        });
        std::printf("Wake-ups per SCardTransmit, pcscd road:   %.1f (%s)\n", theirs.total, theirs.byProcess.c_str());
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    // Insertions: the card out (seen), then in, timed until the status wait returns with it; the road's
    // sleeps counted over the same span.
    std::vector<double> ms;
    std::vector<std::uint64_t> ourSleeps(ourRoad.size() + 1, 0);
    for (int i = 0; i < 50; ++i) {
        sim.Control().RemoveCard(*reader);
        if (!WaitForCard(context, false)) break;
        std::vector<std::uint64_t> before = SleepsOf(ourRoad);
        const std::uint64_t handBefore = ThreadSleeps();
        const auto start = std::chrono::steady_clock::now();
        sim.Control().InsertCard(*reader, "processor");
        // The program's sleeps in the simulator's control request are the hand's, not the road's:
        // counted on this thread alone, with one call, so that the count costs the timed span
        // nothing (reading every thread's count from /proc here took half a millisecond of it).
        before[0] += ThreadSleeps() - handBefore;
        if (!WaitForCard(context, true)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        AddSleeps(before, SleepsOf(ourRoad), ourSleeps);
    }
    const double ourMedian =
        Report("Card insertion until SCardGetStatusChange", ms, Total(ourSleeps), ByProcess(ourRoad, ourSleeps));
    if (ourMedian >= 0) {
        // The road asks the reader three times across processes before the program is told (the card's
        // status, and the power-up's deactivation and request), so its goals are its own, not pcscd's.
        std::printf("  (goal: median at most %.1f ms) %s\n", kInsertionGoalMs, bench::Verdict(ourMedian <= kInsertionGoalMs));
        // The road's sleeps per insertion, each process's apart, watched on their own: they are steadier
        // than the times, which move with the machine's load.
        const double wakeUps = Total(ourSleeps) / 50;
        std::printf("Wake-ups per card insertion, service road: %.1f (%s) (limit %.0f) %s\n", wakeUps,
                    ByProcess(ourRoad, ourSleeps).c_str(), kInsertionWakeUps, bench::Verdict(wakeUps <= kInsertionWakeUps));
    }
    if (withBaseline) {
        // The same through pcscd, whose handler tells it of the card at once (no poll interval).
        std::vector<double> pcscd;
        std::vector<std::uint64_t> theirSleeps(pcscdRoad.size() + 1, 0);
        for (int i = 0; i < 50; ++i) {
            if (!baseline.SetCardPresent(false) || !baseline.WaitForCard(false, 10000)) break;
            const std::vector<std::uint64_t> before = SleepsOf(pcscdRoad);
            const auto start = std::chrono::steady_clock::now();
            if (!baseline.SetCardPresent(true) || !baseline.WaitForCard(true, 10000)) break;
            pcscd.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            AddSleeps(before, SleepsOf(pcscdRoad), theirSleeps);
        }
        const double theirMedian = Report("Card insertion until SCardGetStatusChange, pcscd", pcscd,
                                          Total(theirSleeps), ByProcess(pcscdRoad, theirSleeps));
        if (ourMedian >= 0 && theirMedian > 0)
            std::printf("%-52s %6.2f x baseline\n", "card insertion: service road vs pcscd", ourMedian / theirMedian);
    }
    SCardReleaseContext(context);
    benchmark::Shutdown();
    return bench::ExitCode();
}
