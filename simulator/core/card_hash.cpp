/*
 * Runs the block loop, chaining state and padding of the five hashes itself and borrows just the
 * initial states and compression functions from Crypto++. Update collects bytes in pending_ and
 * passes whole blocks to Compress, which changes the chaining words and advances bitsDone_. Resume
 * replaces both the words and the count, so bytes fed before it no longer matter. Final pads what
 * is left in pending_, compresses it and reads the digest out through Interim.
 */
#include "simulator/core/card_hash.h"

#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

namespace sim {

namespace {

std::uint32_t Load32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

void Store32(Bytes& out, std::uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i)));
}

void Store64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}

}  // namespace

std::optional<CardHash::Algorithm> CardHash::FromByte(std::uint8_t b) {
    switch (b) {
    case 0x10: return Algorithm::kSha1;
    case 0x20: return Algorithm::kRipemd160;
    case 0x40: return Algorithm::kSha256;
    case 0x50: return Algorithm::kSha384;
    case 0x60: return Algorithm::kSha512;
    default: return std::nullopt;
    }
}

std::size_t CardHash::DigestSize(Algorithm a) {
    switch (a) {
    case Algorithm::kSha256: return 32;
    case Algorithm::kSha384: return 48;
    case Algorithm::kSha512: return 64;
    default: return 20;
    }
}

// SHA-384 is SHA-512 cut to 48 bytes, so its state is still eight 64-bit words; the 48 bytes of a
// digest could not be resumed.
std::size_t CardHash::StateSize(Algorithm a) {
    return a == Algorithm::kSha384 ? 64 : DigestSize(a);
}

std::size_t CardHash::BlockSize(Algorithm a) {
    return a == Algorithm::kSha384 || a == Algorithm::kSha512 ? 128 : 64;
}

CardHash::CardHash(Algorithm a) : algorithm_(a) {
    switch (a) {
    case Algorithm::kSha1: CryptoPP::SHA1::InitState(state32_.data()); break;
    case Algorithm::kRipemd160: CryptoPP::RIPEMD160::InitState(state32_.data()); break;
    case Algorithm::kSha256: CryptoPP::SHA256::InitState(state32_.data()); break;
    case Algorithm::kSha384: CryptoPP::SHA384::InitState(state64_.data()); break;
    case Algorithm::kSha512: CryptoPP::SHA512::InitState(state64_.data()); break;
    }
}

// Both checks come before the first write, which keeps a refused engine as it was. For SHA-256 the
// value must be 32 bytes and the counter a multiple of 512, since bitsDone_ counts whole blocks.
bool CardHash::Resume(std::span<const std::uint8_t> interim, std::uint64_t bitsDone) {
    if (interim.size() != StateSize(algorithm_) || bitsDone % (8 * BlockSize(algorithm_)) != 0) return false;
    if (Wide()) {
        for (std::size_t i = 0; i < 8; ++i) state64_[i] = Load64(&interim[8 * i]);
    } else {
        // RIPEMD-160 stores its words low byte first, the SHA family high byte first.
        bool big = algorithm_ != Algorithm::kRipemd160;
        for (std::size_t i = 0; i < interim.size() / 4; ++i) state32_[i] = Load32(&interim[4 * i], big);
    }
    bitsDone_ = bitsDone;
    pending_.clear();
    return true;
}

void CardHash::Compress(const std::uint8_t* block) {
    // The transforms take the block as words in the machine's order, already in the hash's byte order.
    if (Wide()) {
        alignas(16) std::array<std::uint64_t, 16> words;
        for (std::size_t i = 0; i < 16; ++i) words[i] = Load64(block + 8 * i);
        // SHA-384 shares SHA-512's compression; the two differ in initial state and digest length.
        CryptoPP::SHA512::Transform(state64_.data(), words.data());
    } else {
        alignas(16) std::array<std::uint32_t, 16> words;
        bool big = algorithm_ != Algorithm::kRipemd160;
        for (std::size_t i = 0; i < 16; ++i) words[i] = Load32(block + 4 * i, big);
        switch (algorithm_) {
        case Algorithm::kSha1: CryptoPP::SHA1::Transform(state32_.data(), words.data()); break;
        case Algorithm::kRipemd160: CryptoPP::RIPEMD160::Transform(state32_.data(), words.data()); break;
        default: CryptoPP::SHA256::Transform(state32_.data(), words.data()); break;
        }
    }
    bitsDone_ += 8 * BlockSize(algorithm_);
}

void CardHash::Update(std::span<const std::uint8_t> data) {
    const std::size_t block = BlockSize(algorithm_);
    // used moves over the whole blocks and the erase comes once at the end; what stays in pending_
    // is shorter than a block.
    pending_.insert(pending_.end(), data.begin(), data.end());
    std::size_t used = 0;
    while (pending_.size() - used >= block) {
        Compress(pending_.data() + used);
        used += block;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

Bytes CardHash::Interim() const {
    Bytes out;
    if (Wide()) {
        for (std::size_t i = 0; i < 8; ++i) Store64(out, state64_[i]);
    } else {
        bool big = algorithm_ != Algorithm::kRipemd160;
        for (std::size_t i = 0; i < StateSize(algorithm_) / 4; ++i) Store32(out, state32_[i], big);
    }
    return out;
}

Bytes CardHash::Final() {
    const std::size_t block = BlockSize(algorithm_);
    const std::size_t lengthField = Wide() ? 16 : 8;
    // Taken before the padding is compressed, because Compress adds to bitsDone_ and padding is no
    // part of the length.
    const std::uint64_t totalBits = bitsDone_ + 8 * pending_.size();
    Bytes tail = pending_;
    // With SHA-256 and 60 bytes left, 80 makes 61, zeros run on to 120 (56 modulo 64) and the 8
    // length bytes give 128: two blocks.
    tail.push_back(0x80);
    while (tail.size() % block != block - lengthField) tail.push_back(0x00);
    if (algorithm_ == Algorithm::kRipemd160) {
        for (int i = 0; i < 8; ++i) tail.push_back(static_cast<std::uint8_t>(totalBits >> (8 * i)));
    } else {
        if (Wide()) tail.insert(tail.end(), 8, 0x00);  // the high half of the 128-bit length
        for (int i = 7; i >= 0; --i) tail.push_back(static_cast<std::uint8_t>(totalBits >> (8 * i)));
    }
    for (std::size_t at = 0; at < tail.size(); at += block) Compress(tail.data() + at);
    pending_.clear();
    Bytes out = Interim();
    // Cuts the SHA-384 state from 64 to 48 bytes; for the others the size already fits.
    out.resize(DigestSize(algorithm_));
    return out;
}

}  // namespace sim
