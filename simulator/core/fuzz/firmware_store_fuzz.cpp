// Fuzz target for the firmware store of the simulated PIN-pad platform readers as the platform
// library drives it: records of a kind byte, a length byte and that many bytes:
//   kind % 2 == 0: the bytes are one store command: instruction, P1, P2 and the data;
//   kind % 2 == 1: a firmware file of the size the first two bytes give (up to 64 KiB, its image
//                  signed by the authority; bit 2: a signature of other bytes) is opened (unless bit
//                  3), sent in pieces of the size the third byte gives (bit 4: one piece out of place)
//                  and checked.
// Signing in the harness lets the fuzzer past the signature check to the accepted file's restart.
// Every answer is a status word alone, and a restart follows only a check that the store took.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "simulator/core/bytes.h"
#include "simulator/core/firmware_store.h"
#include "testing/firmware/firmware_package.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using sim::Bytes;

void PutLe32(Bytes& out, std::size_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool Send(sim::FirmwareStore& store, std::uint8_t ins, std::span<const std::uint8_t> data) {
    const auto answer = store.Command(ins, 0, 0, data);
    if (!answer) return false;
    FUZZ_CHECK(answer->size() == 2);
    return (*answer)[0] == 0x90 && (*answer)[1] == 0x00;
}

// The whole file in pieces, then its check; whether the store took it.
bool Load(sim::FirmwareStore& store, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    auto at = [&bytes](std::size_t i) { return static_cast<std::size_t>(i < bytes.size() ? bytes[i] : 0); };
    const std::size_t size = std::max<std::size_t>(7, at(0) | at(1) << 8);
    // At most a few hundred pieces, so that an input stays quick.
    const std::size_t piece = std::clamp<std::size_t>(std::max(at(2), (size + 511) / 512), 1, 240);
    const std::string file = testing_firmware::TpxFirmwareFile(testing_firmware::FirmwareImage("4.1.3", size),
                                                                (kind & 4) == 0);
    if ((kind & 8) == 0) {
        Bytes length;
        PutLe32(length, file.size());
        Send(store, 0xB6, length);
    }
    for (std::size_t offset = 0; offset < file.size(); offset += piece) {
        const std::size_t n = std::min(piece, file.size() - offset);
        Bytes data;
        PutLe32(data, (kind & 16) != 0 && offset == piece ? offset + 1 : offset);
        data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                    file.begin() + static_cast<std::ptrdiff_t>(offset + n));
        Send(store, 0xB7, data);
    }
    return Send(store, 0xB8, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::FirmwareStore store([](const std::string&) {});
    std::size_t at = 0;
    for (int records = 0; records < 32 && at + 2 <= size; ++records) {
        const std::uint8_t kind = data[at];
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> bytes(data + at + 2, n);
        at += 2 + n;
        bool taken = false;
        if (kind % 2 == 0) {
            if (n >= 3) {
                const auto answer = store.Command(bytes[0], bytes[1], bytes[2], bytes.subspan(3));
                if (answer) FUZZ_CHECK(answer->size() == 2);
                taken = answer && bytes[0] == 0xB8 && *answer == Bytes{0x90, 0x00};
            }
        } else {
            taken = Load(store, kind, bytes);
        }
        const auto restart = store.TakeRestart();
        FUZZ_CHECK(!restart || taken);
        if (restart) FUZZ_CHECK(*restart == "4.1.3");
    }
    return 0;
}
