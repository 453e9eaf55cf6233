// BER-TLV data objects as the signature card reads and writes them (ISO 7816-4): tags of one to
// three bytes, lengths in the short form or as 81 / 82 / 83 and the bytes of the length. Not the
// card terminal's data objects (apdu.h), whose long length form is FF and two bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulator/core/bytes.h"

namespace sim {

struct BerObject {
    std::uint32_t tag = 0;  // the tag bytes as one number: 89, 5F37, 7F21
    Bytes value;
    std::size_t size = 0;   // tag, length and value as they stood
};

// The objects one after the other; nullopt when a header is malformed or a value runs past the end.
std::optional<std::vector<BerObject>> ParseBer(std::span<const std::uint8_t> bytes);
// The objects up to the first that cannot be read (padding, a damaged tail).
std::vector<BerObject> ParseBerPrefix(std::span<const std::uint8_t> bytes);
const BerObject* FindBer(const std::vector<BerObject>& objects, std::uint32_t tag);
void AppendBer(Bytes& out, std::uint32_t tag, std::span<const std::uint8_t> value);
Bytes Ber(std::uint32_t tag, std::span<const std::uint8_t> value);

}  // namespace sim
