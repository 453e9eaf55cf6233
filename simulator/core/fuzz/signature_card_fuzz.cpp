// Fuzz target for the signature card's command parser and the commands behind it: records of a
// length byte and that many command bytes, sent one after the other to one card. The first byte
// picks the card's variant and whether the session starts with the PIN and the CSA password
// verified, so that the protected commands are reached too. Every answer ends with a status word.
#include <cstddef>
#include <cstdint>

#include "simulator/core/signature_card.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    sim::SignatureCardOptions options;
    options.keyFlag = data[0] & 1;
    options.account = (data[0] & 2) != 0;
    options.signaturesPerPin = 1 + (data[0] >> 4);
    sim::SignatureCard card(options);
    card.PowerOn();
    if (data[0] & 4) {
        const std::uint8_t pin[] = {0x00, 0x20, 0x00, 0x81, 0x08, 0x26, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::uint8_t csa[] = {0x00, 0x20, 0x00, 0x03, 0x05, '1', '2', '3', '4', '5'};
        card.Transmit(pin);
        card.Transmit(csa);
    }
    std::size_t pos = 1;
    while (pos < size) {
        std::size_t length = data[pos++];
        if (data[0] & 8) length = length << 1 | 1;  // room for extended commands
        if (length > size - pos) length = size - pos;
        sim::Bytes answer = card.Transmit(std::span(data + pos, length));
        FUZZ_CHECK(answer.size() >= 2);
        pos += length;
    }
    return 0;
}
