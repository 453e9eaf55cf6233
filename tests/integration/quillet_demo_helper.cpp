// The signature step of the demo, on the demo's root whose simulated vinta holds a signature card:
// the PC/SC service started, the signature API's files installed, a first open that lets the reader
// selection write the configuration (kept in the folder), the API log switched on, then the signing
// program run from the install folder (it waits for the PIN on the reader's keypad, which the demo
// types with kvsim).
// Its files go to the given folder; the service is stopped at the end.
//   quillet_demo_helper <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    // Without a configuration the API asks the reader selection, which writes one naming the reader
    // the service lists; the demo keeps that copy and then switches the API log on for the signature.
    const auto conf = workplace.HomeFolder() / "zka_sig.conf";
    std::filesystem::remove(conf);
    {
        testing_support::ChildProcess first(workplace.Install("quillet_signer").string(), {"open", "close"});
        if (first.Wait(60000) != 0) std::printf("the first open failed\n");
    }
    std::filesystem::copy_file(conf, work / "zka_sig.conf", std::filesystem::copy_options::overwrite_existing);
    std::ifstream in(conf);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (auto at = text.find("API_LOG_LEVEL=0\n"); at != std::string::npos) text.replace(at, 16, "API_LOG_LEVEL=1\n");
    std::ofstream(conf, std::ios::trunc) << text;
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
