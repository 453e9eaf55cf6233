// The signature step of the demo, on the demo's root whose simulated vinta holds a signature card:
// the PC/SC service started, the signature API's files installed, a configuration that switches the
// API log on and leaves the reader to the reader selection, then the signing program run from the
// install folder (it waits for the PIN on the reader's keypad, which the demo types with kvsim).
// Its files go to the given folder; the service is stopped at the end.
//   quillet_demo_helper <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/root.h"
#include "testing/child_process.h"
#include "testing/signature_service_root.h"

int main(int argc, char** argv) {
    if (argc != 2) return 99;
    const std::filesystem::path work = argv[1];
    testing_support::SignatureServiceRoot workplace(platform::RootFolder());
    if (!workplace.StartService()) {
        std::printf("the service did not start: %s\n", workplace.Error().c_str());
        return 1;
    }
    std::printf("the service runs; the smart-card API lists the reader as \"%s\"\n", workplace.PcscName().c_str());
    std::ofstream(workplace.HomeFolder() / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=1\nAPI_LOG_FILE=quillet.log\nKT_NAME=\nKT_VENDORSTRING=Varnox\nKT_VERSION=\n[KTEMU]\n"
           "KT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
    std::ofstream(work / "document.txt") << "Auftrag 4711: 1.250,00 EUR an Muster GmbH\n";
    std::printf("quillet_signer open init cert certificate.der sign document.txt document.sig close:\n");
    std::fflush(stdout);
    testing_support::ChildProcess signer(
        workplace.Install("quillet_signer").string(),
        {"open", "init", "cert", (work / "certificate.der").string(), "sign", (work / "document.txt").string(),
         (work / "document.sig").string(), "close"});
    const DWORD code = signer.Wait(120000);
    std::printf("the signing program ended with %lu\n", static_cast<unsigned long>(code));
    return code == 0 ? 0 : 1;
}
