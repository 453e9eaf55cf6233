// The RSA operations of the simulated signature card over a hash or data it already holds: PKCS #1
// v1.5 signatures with the hash's DigestInfo, RSASSA-PSS (salt as long as the hash, MGF1 with the
// same hash), the bare block-type-1 padding of client/server authentication, and the removal of
// the PKCS #1 v1.5 encryption padding after a decipher. The card's own signing: no message hashing.
#pragma once

#include <optional>
#include <span>

#include <cryptopp/rsa.h>

#include "simulator/core/bytes.h"
#include "simulator/core/card_hash.h"

namespace sim {

// The DER DigestInfo that precedes a hash of the algorithm in a PKCS #1 v1.5 signature.
Bytes DigestInfoPrefix(CardHash::Algorithm a);

// The private-key operation over an encoded block of the key's length.
Bytes RsaPrivate(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> block);

// DigestInfo and hash in a block of type 1 (00 01 FF .. 00 T).
Bytes SignPkcs1(const CryptoPP::RSA::PrivateKey& key, CardHash::Algorithm a, std::span<const std::uint8_t> hash);
// The data itself in a block of type 1; nullopt when it leaves fewer than 8 bytes of padding.
std::optional<Bytes> SignPkcs1Raw(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> data);
Bytes SignPss(const CryptoPP::RSA::PrivateKey& key, CardHash::Algorithm a, std::span<const std::uint8_t> hash);
// The plaintext of a PKCS #1 v1.5 cryptogram of the key's length; nullopt when the padding is broken.
std::optional<Bytes> DecipherPkcs1(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> cryptogram);

std::size_t KeyBytes(const CryptoPP::RSA::PublicKey& key);

}  // namespace sim
