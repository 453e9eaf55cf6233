// kvcodesign: the build's and the installer's signing tool. "keys <folder>" makes a development
// anchor and signer in a folder (once; kept there, never in the sources), "sign <credentials>
// <program>..." writes each program's signature beside it, "trust <anchor.pub>" sets the anchor of
// the machine in KAVIRA_ROOT (a privileged user's step).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypt/code_signature.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Command-line front end to program signing, choosing a step by its first argument. MakeKeys
// leaves a credentials file and an anchor's public key in a folder; Sign uses the first on each
// program and Trust stores the second in the registry, so "keys" has to come before the other two.
// Each step returns the exit status: 0 for success, 1 for a failure reported on stderr, while main
// returns 2 for wrong usage.
bool ReadFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::uint8_t* data, size_t size, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closed before the state is tested, so an error while flushing the last bytes counts as a
    // failure too.
    out.close();
    return out.good() && ::chmod(path.c_str(), mode) == 0;
}

int MakeKeys(const std::string& folder) {
    const std::string credentials = folder + "/signer.cred";
    const std::string anchorFile = folder + "/anchor.pub";
    // A complete pair is kept, so repeated runs leave earlier signatures and a trusted anchor
    // valid. If either file is missing both are made anew, because no matching half can be made
    // without the anchor's secret.
    if (std::filesystem::exists(credentials) && std::filesystem::exists(anchorFile)) return 0;
    std::filesystem::create_directories(folder);
    const platform::CodeSigningAnchor anchor = platform::MakeCodeSigningAnchor();
    platform::SignerIdentity identity;
    identity.serialNumber = {0x4B, 0x56, 0x44, 0x45, 0x56, 0x01};
    // Both names must be non-empty and free of line breaks, or every signature made with these
    // credentials would be refused as kSignerNameUnreadable.
    identity.subject = "Kavira development build";
    identity.issuer = "Kavira development anchor";
    const Bytes signer = platform::MakeSignerCredentials(anchor.secret, identity);
    // The anchor's secret is not kept: nothing but this build's signer can sign for it.
    if (!WriteFile(credentials, signer.data(), signer.size(), 0600) ||
        !WriteFile(anchorFile, anchor.publicKey.data(), anchor.publicKey.size(), 0644)) {
        std::fprintf(stderr, "kvcodesign: cannot write the keys in %s\n", folder.c_str());
        return 1;
    }
    return 0;
}

int Sign(const std::string& credentialsFile, const std::vector<std::string>& programs) {
    Bytes credentials;
    if (!ReadFile(credentialsFile, credentials)) {
        std::fprintf(stderr, "kvcodesign: cannot read %s\n", credentialsFile.c_str());
        return 1;
    }
    for (const auto& program : programs) {
        std::string why;
        if (!platform::SignProgramFile(credentials, program, why)) {
            std::fprintf(stderr, "kvcodesign: %s\n", why.c_str());
            // Stops at the first failure; programs earlier in the list keep their new signatures.
            return 1;
        }
    }
    return 0;
}

int Trust(const std::string& anchorFile) {
    Bytes data;
    platform::Ed25519Key anchor{};
    // The file must be exactly the 32 raw key bytes, which also guarantees that the copy below
    // fits.
    if (!ReadFile(anchorFile, data) || data.size() != anchor.size()) {
        std::fprintf(stderr, "kvcodesign: %s is no anchor key\n", anchorFile.c_str());
        return 1;
    }
    std::copy(data.begin(), data.end(), anchor.begin());
    const LSTATUS result = platform::WriteTrustAnchor(anchor);
    if (result != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvcodesign: the anchor could not be set (%ld)\n", static_cast<long>(result));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keys") return MakeKeys(args[1]);
    // Needs at least one program: "sign", the credentials and one path make three arguments.
    if (args.size() >= 3 && args[0] == "sign") return Sign(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 2 && args[0] == "trust") return Trust(args[1]);
    std::fprintf(stderr,
                 "usage: kvcodesign keys <folder> | sign <credentials> <program>... | trust <anchor.pub>\n"
                 "trust sets the anchor of the root KAVIRA_ROOT, else of the machine-wide root /var/lib/kavira.\n");
    return 2;
}
