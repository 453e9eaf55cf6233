// One zka_sig_digital_signature (SHA-256, PIN already given on the keypad) through the installed PC/SC
// service and a simulated vinta with a signature card, against the same card commands sent straight
// with SCardControl's CT-API pass-through to the same reader in the same run; and, for scale, the
// card's own RSA-2048 signing done in process.
#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "bench/signature_roads.h"
#include "testing/signature_service_root.h"
#include "testing/temp_root.h"

namespace {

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
    if (gRecording.load(std::memory_order_relaxed) && controlCode == bench::kExecCtApi) {
        std::lock_guard lock(gRecordMutex);
        gRecorded.emplace_back(static_cast<const char*>(in), inLength);
    }
    return next(card, controlCode, in, inLength, out, outLength, returned);
}

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    testing_support::SignatureServiceRoot workplace(root.path(), KVBENCH_PROGRAM_FOLDER);
    // The service's own log off, as where nobody debugs it.
    if (!workplace.PlugReader("sigs=" + std::to_string(bench::kSignaturesPerEntry)) ||
        !workplace.StartService({{"Protocol", 0}})) {
        std::fprintf(stderr, "the signature workplace did not start: %s\n", workplace.Error().c_str());
        return 1;
    }
    std::ofstream(workplace.HomeFolder() / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << workplace.PcscName()
        << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";

    // The vinta's keypad takes the PIN once the reader shows its prompt.
    const bench::PinTyper type = [&](std::future<int>& call) {
        if (workplace.WaitForPinPrompt().empty()) return;
        if (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            workplace.Sim().Control().TypePin(workplace.Reader(), "123456");
    };
    bench::ApiSignature api;
    if (!api.Open() || !api.SignWithPin(type)) {
        std::fprintf(stderr, "the signature road did not open\n");
        return 1;
    }
    gRecording = true;
    const bool recorded = api.Sign() == 0;
    gRecording = false;
    if (!recorded) return 1;
    return bench::RunSignatureBenchmarks(argc, argv,
                                         {"ZkaSigSignatureThroughService", "SCardControlSignatureCommands",
                                          "CardRsa2048Signing", "signature via service: API vs the same SCardControl",
                                          "signature via service: API vs card's RSA-2048 signing"},
                                         api, workplace.PcscName(), gRecorded, type);
}
