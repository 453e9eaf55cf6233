// The simulator's test certification authority: the X.509 certificates of the signature card's
// keys (DER, sha256WithRSAEncryption, its own self-signed certificate among them) and the card-
// verifiable certificates of the device authentication. A test CA with a key fixed in the
// sources; nothing it issues is worth anything outside the simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <cryptopp/rsa.h>

#include "simulator/core/bytes.h"

namespace sim {

// A card-verifiable certificate: 7F21 { 5F37 signature, 5F38 body, 42 CAR }, the body being
// 5F20 CHR (12 bytes) and 7F49 { 81 modulus, 82 exponent }; the signature is RSASSA-PKCS1-v1_5
// with SHA-256 by the CA over the body's value.
struct CvCertificate {
    Bytes chr;
    CryptoPP::RSA::PublicKey key;
};

class SimTestCa {
public:
    // keyUsage bits of the first byte (digitalSignature 80, nonRepudiation 40, keyEncipherment 20).
    static constexpr std::uint8_t kDigitalSignature = 0x80;
    static constexpr std::uint8_t kNonRepudiation = 0x40;
    static constexpr std::uint8_t kKeyEncipherment = 0x20;

    // The CA's reference (tag 42 of the certificates it issues): 8 bytes.
    static const Bytes& Reference();
    static const CryptoPP::RSA::PrivateKey& Key();

    // The CA's self-signed X.509 certificate (DER).
    static const Bytes& CaCertificate();
    // An X.509 certificate for a key, signed by the CA.
    static Bytes IssueX509(const CryptoPP::RSA::PublicKey& key, const std::string& commonName, std::uint32_t serial,
                           std::uint8_t keyUsage);

    // The whole 7F21 object for a holder reference (12 bytes) and a key.
    static Bytes IssueCv(std::span<const std::uint8_t> chr, const CryptoPP::RSA::PublicKey& key);
    // The holder and key of a body whose signature the CA made; nullopt otherwise.
    static std::optional<CvCertificate> VerifyCv(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> body);

    // PEM text of a DER certificate (for tools that want it).
    static std::string Pem(std::span<const std::uint8_t> der);
};

}  // namespace sim
