/*
 * Serves card commands out of one 256-byte array whose writes depend on a flag that only a
 * matching VERIFY sets. Transmit parses, checks the class, then dispatches on the instruction.
 * Power changes clear the flag but not the try counter, so wrong codes add up across power cycles.
 */
#include "simulator/core/memory_card.h"

#include <algorithm>

#include "simulator/core/apdu.h"

namespace sim {

MemoryCard::MemoryCard(Bytes code) : memory_(kSize, 0xFF), code_(std::move(code)) {
    Bytes atr = Atr();
    std::copy(atr.begin(), atr.end(), memory_.begin());
    for (std::size_t i = 4; i < kProtectedUntil; ++i) memory_[i] = static_cast<std::uint8_t>(i);
}

Bytes MemoryCard::Transmit(std::span<const std::uint8_t> command) {
    auto apdu = CommandApdu::Parse(command);
    if (!apdu) return StatusOnly(sw::kWrongLength);
    if (apdu->cla != 0x00) return StatusOnly(sw::kClaNotSupported);
    std::size_t offset = static_cast<std::size_t>(apdu->p1) << 8 | apdu->p2;
    switch (apdu->ins) {
    case 0xA4:
        if (apdu->data.empty() || apdu->data == Bytes{0x3F, 0x00}) return StatusOnly(sw::kOk);
        return StatusOnly(sw::kFileNotFound);
    case 0xB0: {
        if (offset > kSize) return StatusOnly(sw::kOffsetOutside);
        // A missing Le asks for 256 bytes. At offset 250 an Le of 10 returns 6 bytes with
        // kEndOfFile, while 256 returns the same 6 bytes with kOk.
        std::size_t want = apdu->le.value_or(256);
        std::size_t n = std::min(want, kSize - offset);
        Bytes out(memory_.begin() + static_cast<std::ptrdiff_t>(offset),
                  memory_.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return WithStatus(std::move(out), n < want && want != 256 ? sw::kEndOfFile : sw::kOk);
    }
    case 0xD6:
        if (apdu->data.empty()) return StatusOnly(sw::kWrongLength);
        if (!unlocked_) return StatusOnly(sw::kSecurityNotSatisfied);
        // At offset 250 six bytes still fit and seven are refused whole; nothing is written in
        // part.
        if (offset < kProtectedUntil || offset + apdu->data.size() > kSize) return StatusOnly(sw::kOffsetOutside);
        std::copy(apdu->data.begin(), apdu->data.end(), memory_.begin() + static_cast<std::ptrdiff_t>(offset));
        return StatusOnly(sw::kOk);
    case 0x20:
        // Comes before the comparison, so after three misses even the right code is refused.
        if (tries_ <= 0) return StatusOnly(sw::kBlocked);
        // Asking without a code costs no try: a fresh card answers 0x63C3.
        if (apdu->data.empty()) return StatusOnly(static_cast<std::uint16_t>(0x63C0 | tries_));
        if (apdu->data == code_) {
            tries_ = kCodeTries;
            unlocked_ = true;
            return StatusOnly(sw::kOk);
        }
        --tries_;
        return StatusOnly(tries_ == 0 ? sw::kBlocked : static_cast<std::uint16_t>(0x63C0 | tries_));
    default:
        return StatusOnly(sw::kInsNotSupported);
    }
}

}  // namespace sim
