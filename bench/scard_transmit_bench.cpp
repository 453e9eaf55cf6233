// The smart-card subsystem against the PC/SC baseline, measured in the same run: an SCardTransmit round
// trip (a short READ BINARY) to the smart-card test driver, against the same call through a private
// pcscd to an IFD handler that answers at once. Prints each time and the ratio.
// Without root the baseline cannot start: the benchmark says why and reports our time alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "bench/pcsc/pcscd_baseline.h"
#include "bench/ratio_reporter.h"
#include "platform/base/error.h"
#include "platform/scard/winscard.h"
#include "testing/scard_fixture.h"
#include "testing/temp_root.h"

namespace {

const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

// Ours: the test reader in a fresh root's host with its card in, a card handle shared with T=1 as an
// application takes it. Why() tells what did not work.
class OurCard {
public:
    bool Open() {
        testing_support::TestReader reader;
        why_ = testing_support::StartTestReader(reader);
        if (!why_.empty()) return false;
        if (testing_support::InsertTestCard(reader) != ERROR_SUCCESS) return Fail("the test card did not go in");
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
            return Fail("SCardEstablishContext failed");
        DWORD protocol = 0;
        if (SCardConnectA(context_, reader.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol) !=
            SCARD_S_SUCCESS)
            return Fail("SCardConnect failed");
        return true;
    }
    ~OurCard() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    bool Transmit(BYTE* answer, DWORD* length) {
        return SCardTransmit(card_, &g_rgSCardT1Pci, kReadBinary, sizeof kReadBinary, nullptr, answer, length) ==
               SCARD_S_SUCCESS;
    }
    const std::string& Why() const { return why_; }

private:
    bool Fail(const char* why) {
        why_ = why;
        return false;
    }
    std::string why_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bench::PcscdBaseline baseline;  // before any thread: it moves the process into its own mount namespace
    const bool withBaseline = baseline.Start(KVBENCH_ECHO_IFD);
    if (!withBaseline) std::printf("baseline: no private pcscd (%s); our time alone\n", baseline.Why().c_str());

    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    OurCard ours;
    if (!ours.Open()) {
        std::fprintf(stderr, "the test reader did not open: %s\n", ours.Why().c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("ScardTransmitRoundTrip", [&ours](benchmark::State& state) {
        BYTE answer[64];
        for (auto _ : state) {
            DWORD length = sizeof answer;
            if (!ours.Transmit(answer, &length)) {
                state.SkipWithError("SCardTransmit failed");
                break;
            }
        }
    })->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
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
    return bench::ExitCode();
}
