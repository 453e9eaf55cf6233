// One zka_sig_digital_signature (SHA-256, PIN already given on the keypad) through the installed PC/SC
// service and a simulated vinta with a signature card, against the same card commands sent straight
// with SCardControl's CT-API pass-through to the same reader in the same run; and, for scale, the
// card's own RSA-2048 signing done in process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/scard/winscard.h"
#include "quillet/kt_pin_templates.h"
#include "quillet/scripted_display.h"
#include "quillet/zka_sig_api.h"
#include "quillet/zka_sig_library.h"
#include "simulator/core/sig_card_keys.h"
#include "testing/signature_service_root.h"
#include "testing/temp_root.h"

namespace {

constexpr DWORD kExecCtApi = 0x313074;
constexpr char kOid[] = "1.2.840.113549.1.1.11";
constexpr char kPin[] = "123456";
// The card allows this many signatures per PIN entry.
constexpr int kPerEntry = 15;

using Clock = std::chrono::steady_clock;

// What the signature API hands the pass-through while recording is on: the commands of one
// signature, for the baseline to send the same.
std::atomic<bool> gRecording{false};
std::mutex gRecordMutex;
std::vector<std::string> gRecorded;

}  // namespace

// The signature API is linked into this program, so its SCardControl calls come here first; they are
// recorded when asked and passed on to the smart-card library unchanged. The baseline's calls take the
// same way, so both roads pay the same for it.
extern "C" LONG SCardControl(SCARDHANDLE card, DWORD controlCode, const void* in, DWORD inLength, void* out,
                             DWORD outLength, DWORD* returned) {
    using Fn = LONG (*)(SCARDHANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SCardControl"));
    if (next == nullptr) return SCARD_E_NO_SERVICE;
    if (gRecording.load(std::memory_order_relaxed) && controlCode == kExecCtApi) {
        std::lock_guard lock(gRecordMutex);
        gRecorded.emplace_back(static_cast<const char*>(in), inLength);
    }
    return next(card, controlCode, in, inLength, out, outLength, returned);
}

namespace {

// Types the PIN on the vinta's keypad once it asks for it, while `call` runs.
bool TypePinWhenAsked(testing_support::SignatureServiceRoot& workplace, std::future<int>& call) {
    if (workplace.WaitForPinPrompt().empty()) return false;
    return call.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           workplace.Sim().Control().TypePin(workplace.Reader(), kPin);
}

class SignatureRoad {
public:
    explicit SignatureRoad(testing_support::SignatureServiceRoot& workplace) : workplace_(workplace) {}
    ~SignatureRoad() {
        if (loaded_) ZkaSigLibraryUnload();
    }

    bool Open() {
        std::ofstream(workplace_.HomeFolder() / "zka_sig.conf")
            << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << workplace_.PcscName()
            << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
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
        TypePinWhenAsked(workplace_, call);
        return call.get() == 0;
    }
    // Leaves the reader to the baseline.
    void Close() {
        int errLen = 6;
        unsigned char err[6];
        zka_sig_close(ct_, &errLen, err);
    }

private:
    testing_support::SignatureServiceRoot& workplace_;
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
        // The service reset the card the API left verified: power it again.
        return Send(std::string("\x01\x02\x20\x12\x01\x01\x00", 7), false);
    }
    ~RawPassThrough() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    // True when the command went through and (when `card`) its answer ends with 90 xx.
    bool Send(const std::string& input, bool card = true) {
        BYTE out[303];
        DWORD returned = 0;
        return SCardControl(card_, kExecCtApi, input.data(), static_cast<DWORD>(input.size()), out, sizeof out,
                            &returned) == SCARD_S_SUCCESS &&
               returned >= 5 && out[0] == 0 && (!card || out[returned - 2] == 0x90);
    }
    // The signature PIN verified on the keypad, as the terminal asks for it.
    bool VerifyPin(testing_support::SignatureServiceRoot& workplace) {
        Send(std::string("\x00\x02\x00\xA4\x04\x0C\x06\xD2\x76\x00\x00\x66\x01", 13));
        const std::string command = std::string("\x01\x02", 2) + PinPadCommand(PinTemplate::kSignaturePin, false, 6);
        auto call = std::async(std::launch::async, [&] { return Send(command) ? 0 : 1; });
        TypePinWhenAsked(workplace, call);
        return call.get() == 0;
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    testing_support::SignatureServiceRoot workplace(root.path(), KVBENCH_PROGRAM_FOLDER);
    // The service's own log off, as where nobody debugs it.
    if (!workplace.PlugReader("sigs=" + std::to_string(kPerEntry)) || !workplace.StartService({{"Protocol", 0}})) {
        std::fprintf(stderr, "the signature workplace did not start: %s\n", workplace.Error().c_str());
        return 1;
    }
    SignatureRoad road(workplace);
    if (!road.Open() || !road.SignWithPin()) {
        std::fprintf(stderr, "the signature road did not open\n");
        return 1;
    }
    gRecording = true;
    const bool recorded = road.Sign() == 0;
    gRecording = false;
    if (!recorded) return 1;
    const std::vector<std::string> replay = gRecorded;
    std::printf("one signature: %zu pass-through commands\n", replay.size());

    int left = kPerEntry - 2;
    benchmark::RegisterBenchmark("ZkaSigSignatureThroughService", [&](benchmark::State& state) {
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
    benchmark::RegisterBenchmark("SCardControlSignatureCommands", [&](benchmark::State& state) {
        if (!raw) {
            road.Close();
            raw.emplace();
            if (!raw->Open(workplace.PcscName())) state.SkipWithError("no direct connection");
        }
        for (auto _ : state) {
            if (rawLeft == 0) {
                if (!raw->VerifyPin(workplace)) state.SkipWithError("the PIN entry failed");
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

    benchmark::RegisterBenchmark("CardRsa2048Signing", [](benchmark::State& state) {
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
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("signature via service: API vs the same SCardControl", "ZkaSigSignatureThroughService",
                        "SCardControlSignatureCommands", 1.3);
    reporter.PrintRatio("signature via service: API vs card's RSA-2048 signing", "ZkaSigSignatureThroughService",
                        "CardRsa2048Signing", 1000.0);
    benchmark::Shutdown();
    raw.reset();
    return 0;
}
