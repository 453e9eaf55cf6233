// One zka_sig_digital_signature (SHA-256, PIN already given: the PIN entries are made untimed, the
// virtual display answered by the test seam) through the emulated terminal and the pass-through test
// reader, against the same pass-through commands sent straight with SCardControl to the same reader in
// the same run; and, for scale, the card's own RSA-2048 signing done in process with Crypto++.
#include <benchmark/benchmark.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/scard/winscard.h"
#include "quillet/kt_pin_templates.h"
#include "quillet/scripted_display.h"
#include "quillet/zka_sig_api.h"
#include "quillet/zka_sig_library.h"
#include "simulator/core/sig_card_keys.h"
#include "testing/ctapi_reader_fixture.h"
#include "testing/temp_root.h"

namespace {

constexpr char kOid[] = "1.2.840.113549.1.1.11";
// The card allows this many signatures per PIN entry; one is left for the entry's own call.
constexpr int kPerEntry = 15;

using Clock = std::chrono::steady_clock;

// Types the PIN on the reader's keypad once the reader waits for it (bounded).
bool TypePinWhenAsked(testing_support::CtApiReader& reader, std::future<int>& call) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!reader.ExchangePending()) {
        if (call.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready || Clock::now() > deadline)
            return false;
    }
    return reader.Keys("123456o") == 0;
}

class SignatureRoad {
public:
    bool Open(const std::filesystem::path& root) {
        if (!reader_.Start().empty() || reader_.Insert(KvCtApiCard::kSignature, "sigs=15") != 0) return false;
        const auto home = root / "c" / "zka";
        std::filesystem::create_directories(home);
        std::filesystem::permissions(home, std::filesystem::perms(0755));
        std::ofstream(home / "zka_sig.conf")
            << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << reader_.Name()
            << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
        ::setenv("ZKA_SIG_HOME", "C:\\zka", 1);
        // The keeper lies in the suite's install folder, as installed.
        const auto install = root / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
        std::filesystem::create_directories(install);
        std::filesystem::copy_file(KVBENCH_INFOKEEPER, install / "infokeeper");
        ZkaSigLibraryLoad();
        char name[80] = {}, api[20], kt[20], vendor[80];
        int errLen = 6;
        unsigned char err[6];
        int ct = 0;
        if (int rc = zka_sig_open(&ct, name, api, kt, vendor, &errLen, err); rc != 0) {
            std::fprintf(stderr, "zka_sig_open: %d\n", rc);
            return false;
        }
        unsigned char efId[24], efGdo[12], keyFlag = 0;
        return zka_sig_init_signature_application(ct, &card_, efId, efGdo, &keyFlag, &errLen, err) == 0;
    }
    ~SignatureRoad() { ZkaSigLibraryUnload(); }

    int Sign() {
        unsigned char signature[512];
        int length = sizeof signature;
        int errLen = 6;
        unsigned char err[6];
        return zka_sig_digital_signature(card_, static_cast<int>(sizeof kOid - 1), kOid, static_cast<int>(hash_.size()),
                                         reinterpret_cast<const unsigned char*>(hash_.data()), &length, signature,
                                         &errLen, err);
    }
    // A signature whose PIN is typed: the start of an entry's allowance.
    bool SignWithPin() {
        auto call = std::async(std::launch::async, [this] { return Sign(); });
        TypePinWhenAsked(reader_, call);
        return call.get() == 0;
    }
    // Leaves the reader to the baseline: the API's session ends, the card keeps its state.
    void Close() {
        int errLen = 6;
        unsigned char err[6];
        zka_sig_close(1, &errLen, err);
    }
    testing_support::CtApiReader& Reader() { return reader_; }

private:
    quillet_testing::ScriptedDisplay display_;
    testing_support::CtApiReader reader_;
    std::string hash_ = std::string(32, '\x42');
    int card_ = 0;
};

// The pass-through commands of one signature, sent straight on a direct connection of our own.
class RawPassThrough {
public:
    bool Open(const std::string& reader) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return false;
        DWORD protocol = 0;
        return SCardConnectA(context_, reader.c_str(), SCARD_SHARE_DIRECT, 0, &card_, &protocol) == SCARD_S_SUCCESS;
    }
    ~RawPassThrough() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    // True when the command went through and its answer ends with 90 00 (or 90 01).
    bool Send(const std::string& input) {
        BYTE out[303];
        DWORD returned = 0;
        return SCardControl(card_, 0x313074, input.data(), static_cast<DWORD>(input.size()), out, sizeof out, &returned) ==
                   SCARD_S_SUCCESS &&
               returned >= 5 && out[0] == 0 && out[returned - 2] == 0x90;
    }
    // The signature PIN verified on the keypad, as the terminal asks for it.
    bool VerifyPin(testing_support::CtApiReader& reader) {
        Send(std::string("\x00\x02\x00\xA4\x04\x0C\x06\xD2\x76\x00\x00\x66\x01", 13));
        const std::string command = std::string("\x01\x02", 2) + PinPadCommand(PinTemplate::kSignaturePin, false, 6);
        auto call = std::async(std::launch::async, [&] { return Send(command) ? 0 : 1; });
        TypePinWhenAsked(reader, call);
        return call.get() == 0;
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    SignatureRoad road;
    if (!road.Open(root.path()) || !road.SignWithPin()) {
        std::fprintf(stderr, "the signature road did not open\n");
        return 1;
    }
    // What one signature sends to the reader, for the baseline to send the same.
    road.Reader().TakeExchanges();
    if (road.Sign() != 0) return 1;
    const std::vector<std::string> replay = road.Reader().TakeExchanges();
    std::printf("one signature: %zu pass-through commands\n", replay.size());

    int left = kPerEntry - 2;
    benchmark::RegisterBenchmark("ZkaSigDigitalSignature", [&](benchmark::State& state) {
        for (auto _ : state) {
            if (left == 0) {
                if (!road.SignWithPin()) state.SkipWithError("the PIN entry failed");
                left = kPerEntry - 1;
            }
            const auto start = Clock::now();
            const int rc = road.Sign();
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
    benchmark::RegisterBenchmark("RawPassThroughSignature", [&](benchmark::State& state) {
        if (!raw) {
            road.Close();
            raw.emplace();
            if (!raw->Open(road.Reader().Name())) state.SkipWithError("no direct connection");
        }
        for (auto _ : state) {
            if (rawLeft == 0) {
                if (!raw->VerifyPin(road.Reader())) state.SkipWithError("the PIN entry failed");
                rawLeft = kPerEntry;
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

    benchmark::RegisterBenchmark("CardRsa2048SigningInProcess", [](benchmark::State& state) {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(sim::SigCardPrivateKey(sim::SigCardKey::kSignature));
        const std::string message = "Ueberweisung 100 EUR an Kavira";
        std::string signature(signer.MaxSignatureLength(), '\0');
        for (auto _ : state)
            benchmark::DoNotOptimize(signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                                        message.size(), reinterpret_cast<CryptoPP::byte*>(signature.data())));
    })->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("signature: API vs the same raw pass-through", "ZkaSigDigitalSignature", "RawPassThroughSignature",
                        1.3);
    reporter.PrintRatio("signature: API vs RSA-2048 signing in process", "ZkaSigDigitalSignature",
                        "CardRsa2048SigningInProcess", 1000.0);
    benchmark::Shutdown();
    return 0;
}
