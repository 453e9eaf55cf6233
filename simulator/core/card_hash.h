// The signature card's hash engine: SHA-1, RIPEMD-160 and SHA-256/-384/-512 by the algorithm byte
// of a hash template, started afresh or resumed from an interim value and a bit counter, fed in
// pieces and finished with the standard padding. Built on the compression functions of Crypto++,
// so that a hash a terminal began over the leading blocks is finished on the card.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "simulator/core/bytes.h"

namespace sim {

class CardHash {
public:
    // The algorithm bytes of the hash templates (80 01 xx).
    enum class Algorithm : std::uint8_t {
        kSha1 = 0x10,
        kRipemd160 = 0x20,
        kSha256 = 0x40,
        kSha384 = 0x50,
        kSha512 = 0x60,
    };

    static std::optional<Algorithm> FromByte(std::uint8_t b);
    static std::size_t DigestSize(Algorithm a);
    // Size of the interim value: the whole chaining state (64 bytes for SHA-384 too).
    static std::size_t StateSize(Algorithm a);
    static std::size_t BlockSize(Algorithm a);

    explicit CardHash(Algorithm a);

    Algorithm Kind() const { return algorithm_; }
    // Continues from an interim value after bitsDone bits; false (nothing changed) when the value
    // has the wrong size or the counter is not a whole number of blocks.
    bool Resume(std::span<const std::uint8_t> interim, std::uint64_t bitsDone);
    void Update(std::span<const std::uint8_t> data);
    // The interim value after the whole blocks fed so far (the bytes of an unfinished block aside).
    Bytes Interim() const;
    std::uint64_t BitsDone() const { return bitsDone_; }
    // Pads and finishes; the engine is spent afterwards.
    Bytes Final();

private:
    void Compress(const std::uint8_t* block);
    bool Wide() const { return algorithm_ == Algorithm::kSha384 || algorithm_ == Algorithm::kSha512; }

    Algorithm algorithm_;
    // The chaining words; SHA-384/-512 use the 64-bit array, the others the 32-bit one. Sized and
    // aligned as Crypto++ keeps its own state, whose transforms may use vector loads.
    alignas(16) std::array<std::uint32_t, 16> state32_{};
    alignas(16) std::array<std::uint64_t, 16> state64_{};
    std::uint64_t bitsDone_ = 0;  // bits of the whole blocks compressed
    Bytes pending_;               // the bytes of the unfinished block
};

}  // namespace sim
