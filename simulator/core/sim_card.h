// A card in a simulated reader's slot: its answer to reset and its answers to commands. The
// reader powers it and passes commands to it; what a card does is its own class's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "simulator/core/bytes.h"

namespace sim {

class SimCard {
public:
    virtual ~SimCard() = default;

    // "processor", "memory" or "signature", and a short name for the reader's log.
    virtual std::string Kind() const = 0;
    virtual Bytes Atr() const = 0;
    // An asynchronous (T=1 processor) card, rather than a synchronous memory card.
    virtual bool IsProcessorCard() const = 0;
    // Power on resets the card's security state and current file.
    virtual void PowerOn() = 0;
    virtual void PowerOff() = 0;
    // One command, one answer ending with SW1 SW2.
    virtual Bytes Transmit(std::span<const std::uint8_t> command) = 0;
    // What a test may look at of the card's state, "name value" per line (never a secret).
    virtual std::string State() const { return "kind " + Kind(); }
};

// The PIN in a VERIFY or CHANGE data field, however the reader or application coded it: a
// format-2 block (2N and packed digits padded with F), ASCII digits, or packed BCD digits; FF
// and 00 padding after the digits is ignored. nullopt when the bytes hold no PIN.
std::optional<std::string> DecodePin(std::span<const std::uint8_t> bytes);

// The historical bytes of an answer to reset (T0's low nibble of them, after the interface bytes).
Bytes HistoricalBytes(std::span<const std::uint8_t> atr);

}  // namespace sim
