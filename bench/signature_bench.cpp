// One zka_sig_digital_signature (SHA-256, PIN already given: the PIN entries are made untimed, the
// virtual display answered by the test seam) through the emulated terminal and the pass-through test
// reader, against the same pass-through commands sent straight with SCardControl to the same reader in
// the same run; and, for scale, the card's own RSA-2048 signing done in process with Crypto++.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/signature_roads.h"
#include "testing/ctapi_reader_fixture.h"
#include "testing/temp_root.h"

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    testing_support::CtApiReader reader;
    if (!reader.Start().empty() ||
        reader.Insert(KvCtApiCard::kSignature, "sigs=" + std::to_string(bench::kSignaturesPerEntry)) != 0) {
        std::fprintf(stderr, "the test reader did not start\n");
        return 1;
    }
    const auto home = root.path() / "c" / "zka";
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms(0755));
    std::ofstream(home / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=" << reader.Name()
        << "\nKT_VENDORSTRING=Varnox\nKT_VERSION=2.1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
    ::setenv("ZKA_SIG_HOME", "C:\\zka", 1);
    // The keeper lies in the suite's install folder, as installed.
    const auto install = root.path() / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(KVBENCH_INFOKEEPER, install / "infokeeper");

    // The keypad takes the PIN once the reader waits for it (bounded).
    const bench::PinTyper type = [&](std::future<int>& call) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reader.ExchangePending()) {
            if (call.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready ||
                std::chrono::steady_clock::now() > deadline)
                return;
        }
        reader.Keys("123456o");
    };
    bench::ApiSignature api;
    if (!api.Open() || !api.SignWithPin(type)) {
        std::fprintf(stderr, "the signature road did not open\n");
        return 1;
    }
    // What one signature sends to the reader, for the baseline to send the same.
    reader.TakeExchanges();
    if (api.Sign() != 0) return 1;
    const std::vector<std::string> replay = reader.TakeExchanges();
    return bench::RunSignatureBenchmarks(argc, argv,
                                         {"ZkaSigDigitalSignature", "RawPassThroughSignature",
                                          "CardRsa2048SigningInProcess", "signature: API vs the same raw pass-through",
                                          "signature: API vs RSA-2048 signing in process"},
                                         api, reader.Name(), replay, type);
}
