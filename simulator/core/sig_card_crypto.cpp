/*
 * Builds the padded block for each kind of signature and undoes the padding after a decipher.
 * Signing and deciphering both end in RsaPrivate, which works on the block as one big number and
 * gives back exactly KeyBytes(key) bytes. No state is kept between calls. Callers pass a finished
 * hash, whose length must match the algorithm they name.
 */
#include "simulator/core/sig_card_crypto.h"

#include <memory>

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

namespace sim {

namespace {

std::unique_ptr<CryptoPP::HashTransformation> NewHash(CardHash::Algorithm a) {
    switch (a) {
    case CardHash::Algorithm::kSha1: return std::make_unique<CryptoPP::SHA1>();
    case CardHash::Algorithm::kRipemd160: return std::make_unique<CryptoPP::RIPEMD160>();
    case CardHash::Algorithm::kSha256: return std::make_unique<CryptoPP::SHA256>();
    case CardHash::Algorithm::kSha384: return std::make_unique<CryptoPP::SHA384>();
    case CardHash::Algorithm::kSha512: return std::make_unique<CryptoPP::SHA512>();
    }
    return nullptr;
}

// The 00 that ends the padding is placed by the length of t. With k = 256 and a SHA-256 T of 19 +
// 32 = 51 bytes it lands at index 204, and indexes 2 to 203 stay FF. The leading 00 keeps the
// number below the modulus.
Bytes Type1Block(std::size_t k, std::span<const std::uint8_t> t) {
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - t.size() - 1] = 0x00;
    std::copy(t.begin(), t.end(), block.end() - static_cast<std::ptrdiff_t>(t.size()));
    return block;
}

}  // namespace

std::size_t KeyBytes(const CryptoPP::RSA::PublicKey& key) { return key.GetModulus().ByteCount(); }

Bytes DigestInfoPrefix(CardHash::Algorithm a) {
    switch (a) {
    case CardHash::Algorithm::kSha1: return ParseHex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14");
    case CardHash::Algorithm::kRipemd160: return ParseHex("30 21 30 09 06 05 2B 24 03 02 01 05 00 04 14");
    case CardHash::Algorithm::kSha256: return ParseHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
    case CardHash::Algorithm::kSha384: return ParseHex("30 41 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00 04 30");
    case CardHash::Algorithm::kSha512: return ParseHex("30 51 30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40");
    }
    return {};
}

Bytes RsaPrivate(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> block) {
    CryptoPP::AutoSeededRandomPool rng;  // blinding
    CryptoPP::Integer m(block.data(), block.size());
    CryptoPP::Integer s = key.CalculateInverse(rng, m);
    // Encode fills the whole buffer, with zeros in front of a small number, so DecipherPkcs1 can
    // look for the leading 00 at index 0.
    Bytes out(KeyBytes(key));
    s.Encode(out.data(), out.size());
    return out;
}

Bytes SignPkcs1(const CryptoPP::RSA::PrivateKey& key, CardHash::Algorithm a, std::span<const std::uint8_t> hash) {
    Bytes t = DigestInfoPrefix(a);
    t.insert(t.end(), hash.begin(), hash.end());
    return RsaPrivate(key, Type1Block(KeyBytes(key), t));
}

std::optional<Bytes> SignPkcs1Raw(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> data) {
    std::size_t k = KeyBytes(key);
    // Three fixed bytes and eight of padding make 11, so a 256-byte key takes at most 245 bytes of
    // data.
    if (data.size() + 11 > k) return std::nullopt;
    return RsaPrivate(key, Type1Block(k, data));
}

Bytes SignPss(const CryptoPP::RSA::PrivateKey& key, CardHash::Algorithm a, std::span<const std::uint8_t> hash) {
    // EMSA-PSS with emBits = modulus bits - 1.
    auto h = NewHash(a);
    const std::size_t hLen = h->DigestSize();
    const std::size_t emBits = key.GetModulus().BitCount() - 1;
    const std::size_t emLen = (emBits + 7) / 8;
    CryptoPP::AutoSeededRandomPool rng;
    Bytes salt(hLen);
    rng.GenerateBlock(salt.data(), salt.size());
    const std::uint8_t zeros[8] = {};
    h->Update(zeros, sizeof zeros);
    h->Update(hash.data(), hash.size());
    h->Update(salt.data(), salt.size());
    Bytes H(hLen);
    h->Final(H.data());
    // For a 2048-bit modulus and SHA-256, emLen is 256, db has 223 bytes, the 01 stands at index
    // 190 and the 32 salt bytes fill the rest.
    Bytes db(emLen - hLen - 1, 0x00);
    db[db.size() - salt.size() - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<std::ptrdiff_t>(salt.size()));
    CryptoPP::P1363_MGF1 mgf;
    // Final has left h ready for a new message, so the same object can serve MGF1, which XORs its
    // mask into db.
    mgf.GenerateAndMask(*h, db.data(), db.size(), H.data(), H.size(), true);
    // Clears the bits above emBits so that the block stays below the modulus: with emBits 2047 the
    // mask is 7F.
    db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
    Bytes em = db;
    em.insert(em.end(), H.begin(), H.end());
    em.push_back(0xBC);
    Bytes block(KeyBytes(key) - em.size(), 0x00);  // a leading zero byte when emLen < k
    block.insert(block.end(), em.begin(), em.end());
    return RsaPrivate(key, block);
}

std::optional<Bytes> DecipherPkcs1(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> cryptogram) {
    std::size_t k = KeyBytes(key);
    if (cryptogram.size() != k) return std::nullopt;
    CryptoPP::Integer c(cryptogram.data(), cryptogram.size());
    if (c >= key.GetModulus()) return std::nullopt;
    Bytes em = RsaPrivate(key, cryptogram);
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    if (em[0] != 0x00 || em[1] != 0x02) return std::nullopt;
    std::size_t i = 2;
    while (i < em.size() && em[i] != 0x00) ++i;
    // i is the index of the 00 separator. Eight padding bytes fill indexes 2 to 9, so the first
    // index allowed is 10. A separator in the last byte gives an empty message, which is not an
    // error.
    if (i == em.size() || i < 10) return std::nullopt;
    return Bytes(em.begin() + static_cast<std::ptrdiff_t>(i + 1), em.end());
}

}  // namespace sim
