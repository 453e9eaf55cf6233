// Fuzz target for the firmware loader of the simulated readers as the host drives it at the module
// unit: VERIFY with the loader code, the selections, ERASE, the key information, the image pieces
// (short offsets and the offset object beyond 16 bits), the data image and INTERNAL AUTHENTICATE.
// The first byte picks the loader (classic or V04). Then records of a kind byte, a length byte and
// that many bytes:
//   kind % 2 == 0: the bytes are one command to the loader, as they are;
//   kind % 2 == 1: a firmware image of the size the first two bytes give (up to 64 KiB) is written
//                  in pieces of the size the third byte gives (bit 1: in the offset object's form)
//                  and authenticated with the authority's signature (bit 2: of other bytes); bit 3
//                  unlocks, selects and erases first.
// Signing in the harness lets the fuzzer past the signature check to the accepted image's restart.
// Every answer ends with a status word, the staged image never outgrows the loader's memory, and a
// restart follows only an authentication that the loader took.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "simulator/core/bytes.h"
#include "simulator/core/firmware_loader.h"
#include "testing/firmware/firmware_package.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using sim::Bytes;

bool Send(sim::FirmwareLoader& loader, const Bytes& command) {
    const auto answer = loader.Command(command);
    if (!answer) return false;
    FUZZ_CHECK(answer->size() >= 2);
    FUZZ_CHECK(loader.ImageSize() <= sim::kLoaderMemory);
    return (*answer)[answer->size() - 2] == 0x90 && (*answer)[answer->size() - 1] == 0x00;
}

// The whole image in pieces, then its authentication; whether the loader took it.
bool Load(sim::FirmwareLoader& loader, bool classic, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    auto at = [&bytes](std::size_t i) { return static_cast<std::size_t>(i < bytes.size() ? bytes[i] : 0); };
    const std::size_t size = std::max<std::size_t>(7, at(0) | at(1) << 8);
    // At most a few hundred pieces, so that an input stays quick.
    const std::size_t piece = std::clamp<std::size_t>(std::max(at(2), (size + 511) / 512), 1, 0x7F);
    const std::string image = testing_firmware::FirmwareImage("3.4.13", size);
    if ((kind & 8) != 0) {
        Bytes verify = {0x00, 0x20, 0x00, 0x00, 0x04};
        verify.insert(verify.end(), sim::kLoaderCode.begin(), sim::kLoaderCode.end());
        Send(loader, verify);
        Send(loader, classic ? Bytes{0x00, 0xA4, 0x06, 0x00} : Bytes{0x00, 0xA4, 0xFF, 0x00});
        Send(loader, {0x00, 0x0E, 0x01, 0x00});
    }
    for (std::size_t offset = 0; offset < image.size(); offset += piece) {
        const std::size_t n = std::min(piece, image.size() - offset);
        Bytes command;
        if ((kind & 2) != 0) {
            command = {0x00, 0xD7, 0x00, 0x00, static_cast<std::uint8_t>(6 + n), 0x54, 0x03,
                       static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
                       static_cast<std::uint8_t>(offset), 0x53, static_cast<std::uint8_t>(n)};
        } else {
            command = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                       static_cast<std::uint8_t>(n)};
        }
        command.insert(command.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + n));
        Send(loader, command);
    }
    const std::string signature = testing_firmware::SignFirmware((kind & 4) != 0 ? image + "x" : image);
    Bytes authenticate = {0x00, 0x88, 0x01, 0x02, static_cast<std::uint8_t>(4 + signature.size()), 0x5F, 0x37, 0x81, 0x80};
    authenticate.insert(authenticate.end(), signature.begin(), signature.end());
    return Send(loader, authenticate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool classic = (data[0] & 1) == 0;
    sim::FirmwareLoader loader(classic ? sim::LoaderKind::kClassic : sim::LoaderKind::kV04, {0x02, 0x03},
                               [](const std::string&) {});
    std::size_t at = 1;
    for (int records = 0; records < 32 && at + 2 <= size; ++records) {
        const std::uint8_t kind = data[at];
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> bytes(data + at + 2, n);
        at += 2 + n;
        bool authenticated = false;
        if (kind % 2 == 0) {
            authenticated = Send(loader, Bytes(bytes.begin(), bytes.end())) && n >= 2 && bytes[1] == 0x88;
        } else {
            authenticated = Load(loader, classic, kind, bytes);
        }
        const auto restart = loader.TakeRestart();
        FUZZ_CHECK(!restart || authenticated);
        if (restart) FUZZ_CHECK(*restart == "3.4.13");
    }
    return 0;
}
