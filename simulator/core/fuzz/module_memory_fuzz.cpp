// Fuzz target for the module memory of the simulated TRX-platform readers as the host drives it:
// the vendor commands (figures, delete all, transfer buffer, key update, load, check, silent mode)
// and what the transfer buffer holds. The first byte picks the model (vinta (a) or Lumen). Then
// records of a kind byte, a length byte and that many bytes:
//   kind % 4 == 0: the bytes are one command to the terminal, as they are;
//   kind % 4 == 1: the bytes go into the transfer buffer (P1 from bit 2 of the kind: 0 anew, 1 add);
//   kind % 4 == 2: the store key's certificate, or a certificate of a stranger when bit 2 is set,
//                  goes into the buffer and the key update runs;
//   kind % 4 == 3: a module image whose header numbers come from the bytes (id, variant, code size up
//                  to 64 KiB, description) is signed by the store key (bit 2: by a stranger; bit 3: one
//                  bit of the signature flipped) and loaded (bit 4 clear) or checked (bit 4 set).
// Signing in the harness lets the fuzzer past the signature check to the room and replacement rules.
// Every answer ends with a status word; the memory never counts more than it has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulator/core/ct_terminal.h"
#include "simulator/core/module_memory.h"
#include "simulator/core/reader_model.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/modstore/module_store_maker.h"

namespace {

using sim::Bytes;

Bytes Send(sim::CtTerminal& terminal, const Bytes& command) {
    auto answer = terminal.Command(sim::unit::kTerminal, command, 0);
    if (!answer) return {};
    FUZZ_CHECK(answer->bytes.size() >= 2);
    return answer->bytes;
}

// The buffer's content in pieces of the largest short command, then the request.
void Request(sim::CtTerminal& terminal, std::uint8_t p1, const Bytes& buffer) {
    for (std::size_t at = 0; at == 0 || at < buffer.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, buffer.size() - at);
        Bytes piece = {0xFF, 0xB3, static_cast<std::uint8_t>(at == 0 ? 0 : 1), 0x00, static_cast<std::uint8_t>(n)};
        piece.insert(piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at),
                     buffer.begin() + static_cast<std::ptrdiff_t>(at + n));
        Send(terminal, piece);
        if (n == 0) break;
    }
    Send(terminal, {0xFF, 0xB4, p1, 0x00});
}

void Part(Bytes& out, const Bytes& part) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(part.size() >> (8 * i)));
    out.insert(out.end(), part.begin(), part.end());
}

std::uint32_t Number(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::size_t k = at + static_cast<std::size_t>(i);
        v |= static_cast<std::uint32_t>(k < bytes.size() ? bytes[k] : 0) << (8 * i);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    sim::CtTerminal terminal(*sim::FindModel(data[0] & 1 ? "lumen" : "vinta-a"), [](const std::string&) {});
    // A model may leave the factory with more modules than a load may add up to.
    const std::size_t most = std::max(sim::ModuleMemory::kMostModules, terminal.Modules().Modules().size());
    std::size_t at = 1;
    for (int records = 0; records < 32 && at + 2 <= size; ++records) {
        const std::uint8_t kind = data[at];
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> bytes(data + at + 2, n);
        at += 2 + n;
        switch (kind % 4) {
            case 0:
                Send(terminal, Bytes(bytes.begin(), bytes.end()));
                break;
            case 1: {
                Bytes piece = {0xFF, 0xB3, static_cast<std::uint8_t>((kind >> 2) & 1), 0x00,
                               static_cast<std::uint8_t>(n)};
                piece.insert(piece.end(), bytes.begin(), bytes.end());
                Send(terminal, piece);
                break;
            }
            case 2:
                Request(terminal, 0x01, testing_support::StoreKeyCertificate((kind & 4) != 0));
                break;
            default: {
                testing_support::TestStoreModule module;
                module.id = Number(bytes, 0, 4);
                module.variant = Number(bytes, 4, 1);
                module.codeSize = Number(bytes, 5, 2);
                module.description = std::string(bytes.begin() + std::min<std::size_t>(n, 7), bytes.end());
                const Bytes image = testing_support::MakeModuleImage(module);
                Bytes signature = testing_support::SignModuleImage(image, (kind & 4) != 0);
                if ((kind & 8) != 0) signature[signature.size() / 2] ^= 0x01;
                Bytes buffer;
                if ((kind & 16) != 0) Part(buffer, testing_support::StoreKeyCertificate());
                Part(buffer, image);
                Part(buffer, signature);
                Request(terminal, (kind & 16) != 0 ? 0x03 : 0x02, buffer);
                break;
            }
        }
        const sim::ModuleMemory& memory = terminal.Modules();
        FUZZ_CHECK(memory.UsedBytes() <= sim::ModuleMemory::kTotalBytes);
        FUZZ_CHECK(memory.Modules().size() <= most);
    }
    // What the simulator's control shows of the memory: a line per module, the record and the figures.
    FUZZ_CHECK(terminal.Modules().Describe().size() == terminal.Modules().Modules().size() + 2);
    return 0;
}
