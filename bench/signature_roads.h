// What the signature benchmarks share: one zka_sig_digital_signature (SHA-256, PIN already given: the
// entries are untimed, the virtual display answered by the test seam) against the same pass-through
// commands sent straight with SCardControl to the same reader in the same run, and the card's own
// RSA-2048 signing in process for scale. The benchmark says how its reader comes and how the PIN is
// typed on it. Not a benchmark itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/scard/winscard.h"
#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/kt/kt_pin_templates.h"
#include "simulator/core/sig_card_keys.h"
#include "testing/quillet/scripted_display.h"

namespace bench {

inline constexpr DWORD kExecCtApi = 0x313074;
// The card allows this many signatures per PIN entry.
inline constexpr int kSignaturesPerEntry = 15;

// Types the PIN on the reader once it asks for it, while `call` runs.
using PinTyper = std::function<void(std::future<int>& call)>;

// The signature API on the reader zka_sig.conf names, its application opened on the card.
class ApiSignature {
public:
    ~ApiSignature() {
        if (loaded_) ZkaSigLibraryUnload();
    }
    bool Open() {
        ZkaSigLibraryLoad();
        loaded_ = true;
        char name[80] = {}, api[20], kt[20], vendor[80];
        int errLen = 6;
        unsigned char err[6];
        if (int rc = zka_sig_open(&ct_, name, api, kt, vendor, &errLen, err); rc != 0) {
            std::fprintf(stderr, "zka_sig_open: %d\n", rc);
            return false;
        }
        unsigned char efId[24], efGdo[12], keyFlag = 0;
        return zka_sig_init_signature_application(ct_, &card_, efId, efGdo, &keyFlag, &errLen, err) == 0;
    }
    int Sign() {
        static constexpr char kOid[] = "1.2.840.113549.1.1.11";
        unsigned char signature[512];
        int length = sizeof signature;
        int errLen = 6;
        unsigned char err[6];
        return zka_sig_digital_signature(card_, static_cast<int>(sizeof kOid - 1), kOid, static_cast<int>(hash_.size()),
                                         reinterpret_cast<const unsigned char*>(hash_.data()), &length, signature,
                                         &errLen, err);
    }
    // A signature whose PIN is typed: the start of an entry's allowance.
    bool SignWithPin(const PinTyper& type) {
        auto call = std::async(std::launch::async, [this] { return Sign(); });
        type(call);
        return call.get() == 0;
    }
    // Leaves the reader to the baseline.
    void Close() {
        int errLen = 6;
        unsigned char err[6];
        zka_sig_close(ct_, &errLen, err);
    }

private:
    quillet_testing::ScriptedDisplay display_;
    std::string hash_ = std::string(32, '\x42');
    bool loaded_ = false;
    int ct_ = 0;
    int card_ = 0;
};

// The pass-through commands of one signature, sent straight on a direct connection of our own.
class RawPassThrough {
public:
    bool Open(const std::string& reader) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return false;
        DWORD protocol = 0;
        if (SCardConnectA(context_, reader.c_str(), SCARD_SHARE_DIRECT, 0, &card_, &protocol) != SCARD_S_SUCCESS)
            return false;
        // A card the reader's owner reset once the API left it (the service does) is powered again.
        return Send(std::string("\x01\x02\x20\x12\x01\x01\x00", 7), false);
    }
    ~RawPassThrough() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    // True when the command went through and (for a card command) its answer ends with 90 xx.
    bool Send(const std::string& input, bool card = true) {
        BYTE out[303];
        DWORD returned = 0;
        return SCardControl(card_, kExecCtApi, input.data(), static_cast<DWORD>(input.size()), out, sizeof out,
                            &returned) == SCARD_S_SUCCESS &&
               returned >= 5 && out[0] == 0 && (!card || out[returned - 2] == 0x90);
    }
    // The signature PIN verified on the keypad, as the terminal asks for it.
    bool VerifyPin(const PinTyper& type) {
        Send(std::string("\x00\x02\x00\xA4\x04\x0C\x06\xD2\x76\x00\x00\x66\x01", 13));
        const std::string command = std::string("\x01\x02", 2) + PinPadCommand(PinTemplate::kSignaturePin, false, 6);
        auto call = std::async(std::launch::async, [&] { return Send(command) ? 0 : 1; });
        type(call);
        return call.get() == 0;
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

// The names a benchmark program gives its figures.
struct SignatureFigures {
    const char* api;       // the API's signature
    const char* raw;       // the same commands through SCardControl
    const char* card;      // the card's own signing
    const char* apiVsRaw;  // the lines of the two ratios
    const char* apiVsCard;
};

// Runs the three benchmarks: the API's signatures on `api` (one PIN entry already used, one signature
// of it left for the recording), then `replay` on a direct connection to `reader` once the API has
// closed it; prints the ratios. The program's exit code.
inline int RunSignatureBenchmarks(int argc, char** argv, const SignatureFigures& names, ApiSignature& api,
                                  const std::string& reader, const std::vector<std::string>& replay,
                                  const PinTyper& type) {
    using Clock = std::chrono::steady_clock;
    std::printf("one signature: %zu pass-through commands\n", replay.size());
    int left = kSignaturesPerEntry - 2;
    benchmark::RegisterBenchmark(names.api, [&](benchmark::State& state) {
        for (auto _ : state) {
            if (left == 0) {
                if (!api.SignWithPin(type)) state.SkipWithError("the PIN entry failed");
                left = kSignaturesPerEntry - 1;
            }
            const auto start = Clock::now();
            const int rc = api.Sign();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            --left;
            if (rc != 0) {
                state.SkipWithError("zka_sig_digital_signature failed");
                break;
            }
        }
    })->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

    std::optional<RawPassThrough> raw;
    int rawLeft = 0;
    benchmark::RegisterBenchmark(names.raw, [&](benchmark::State& state) {
        if (!raw) {
            api.Close();
            raw.emplace();
            if (!raw->Open(reader)) state.SkipWithError("no direct connection");
        }
        for (auto _ : state) {
            if (rawLeft == 0) {
                if (!raw->VerifyPin(type)) state.SkipWithError("the PIN entry failed");
                rawLeft = kSignaturesPerEntry;
            }
            const auto start = Clock::now();
            bool ok = true;
            for (const std::string& input : replay) ok = raw->Send(input) && ok;
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            --rawLeft;
            if (!ok) {
                state.SkipWithError("a pass-through command failed");
                break;
            }
        }
    })->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

    benchmark::RegisterBenchmark(names.card, [](benchmark::State& state) {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(
            sim::SigCardPrivateKey(sim::SigCardKey::kSignature));
        const std::string message = "Ueberweisung 100 EUR an Kavira";
        std::string signature(signer.MaxSignatureLength(), '\0');
        for (auto _ : state)
            benchmark::DoNotOptimize(signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                                        message.size(), reinterpret_cast<CryptoPP::byte*>(signature.data())));
    })->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio(names.apiVsRaw, names.api, names.raw, 1.3);
    reporter.PrintRatio(names.apiVsCard, names.api, names.card, 1000.0);
    benchmark::Shutdown();
    raw.reset();
    return ExitCode();
}

}  // namespace bench
