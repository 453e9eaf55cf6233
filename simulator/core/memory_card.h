// A synchronous memory card of 256 bytes behind a three-byte programmable security code, as the
// reader presents it: the ISO 7816-4 commands SELECT (the MF only), READ BINARY, UPDATE BINARY and
// VERIFY, which the reader maps onto the card's own read, write and compare operations.
#pragma once

#include <cstdint>

#include "simulator/core/sim_card.h"

namespace sim {

class MemoryCard final : public SimCard {
public:
    static constexpr std::size_t kSize = 256;
    static constexpr std::size_t kProtectedUntil = 32;  // the first 32 bytes are never written
    static constexpr int kCodeTries = 3;

    explicit MemoryCard(Bytes code = {0xFF, 0xFF, 0xFF});

    std::string Kind() const override { return "memory"; }
    // Two-wire protocol, 256 bytes of 8 bits (H1 H2 H3 H4 of a synchronous card).
    Bytes Atr() const override { return {0xA2, 0x13, 0x10, 0x91}; }
    bool IsProcessorCard() const override { return false; }
    void PowerOn() override { unlocked_ = false; }
    void PowerOff() override { unlocked_ = false; }
    Bytes Transmit(std::span<const std::uint8_t> command) override;

    const Bytes& Memory() const { return memory_; }

private:
    Bytes memory_;
    Bytes code_;
    int tries_ = kCodeTries;
    bool unlocked_ = false;
};

}  // namespace sim
