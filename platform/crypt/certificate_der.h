// Recognising a certificate in a file's bytes by its DER structure: an X.509 certificate on its
// own, or the first one inside a PKCS #7 signed-data. Only the shape is read; no signature, date
// or name is checked, and nothing else of the encodings is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::crypt {

// The encoded certificate the bytes are or carry; none when they are neither.
std::optional<std::vector<std::uint8_t>> FindCertificate(std::span<const std::uint8_t> bytes);

// Whether the bytes are exactly one X.509 certificate.
bool IsCertificate(std::span<const std::uint8_t> bytes);

}  // namespace platform::crypt
