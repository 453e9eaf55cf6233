// kvfwpkg: writes a signed hardware component package for the simulated readers' firmware loader.
//   kvfwpkg <out.vrnx> [--component NAME] [--from A.B.C] [--to A.B.C] [--size BYTES] [--key HHHH]
//                      [--bad-signature] [--v04 | --tpx]
// --key names the signature record's key identifier (hex, default 0203, the vinta's); --v04 makes a
// package for the 0.4 loader (LOADV04, key 0300); --tpx one for a PIN-pad platform reader (LOAD of
// the TPX firmware file, from 4.1.2 to 4.1.3 unless --from and --to say otherwise).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/firmware/firmware_package.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kvfwpkg <out.vrnx> [--component NAME] [--from A.B.C] [--to A.B.C] [--size BYTES] "
                   "[--key HHHH] [--bad-signature] [--v04 | --tpx]\n",
                   stderr);
        return 2;
    }
    testing_firmware::HardwarePackageSpec spec;
    bool versionGiven[2] = {false, false};  // --from, --to
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--bad-signature") {
            spec.records[0].valid = false;
        } else if (option == "--v04") {
            spec.loadCommand = "LOADV04";
            spec.records[0].keyId[0] = 0x03;
            spec.records[0].keyId[1] = 0x00;
        } else if (option == "--tpx") {
            spec.tpxFile = true;
            if (!versionGiven[0]) spec.fromVersion = "4.1.2";
            if (!versionGiven[1]) spec.toVersion = "4.1.3";
        } else if (value == nullptr) {
            std::fprintf(stderr, "kvfwpkg: %s needs a value\n", option.c_str());
            return 2;
        } else {
            ++i;
            if (option == "--component") spec.httpName = value;
            else if (option == "--from" || option == "--to") {
                (option == "--from" ? spec.fromVersion : spec.toVersion) = value;
                versionGiven[option == "--from" ? 0 : 1] = true;
            } else if (option == "--size") spec.imageSize = std::strtoul(value, nullptr, 10);
            else if (option == "--key" && std::strlen(value) == 4) {
                const unsigned long key = std::strtoul(value, nullptr, 16);
                spec.records[0].keyId[0] = static_cast<std::uint8_t>(key >> 8);
                spec.records[0].keyId[1] = static_cast<std::uint8_t>(key);
            } else {
                std::fprintf(stderr, "kvfwpkg: unknown option %s\n", option.c_str());
                return 2;
            }
        }
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    const std::string package = testing_firmware::HardwarePackage(spec);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    if (!out.good()) {
        std::fprintf(stderr, "kvfwpkg: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
