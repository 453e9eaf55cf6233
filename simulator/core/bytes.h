// Byte helpers of the simulated readers: hex text for the reader's log and for tests, and the
// XOR check byte of the block protocol. Not the suite's byte blocks: the simulator keeps apart
// from the host side's code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// "12 00 05 ..." (upper case, one blank between bytes).
std::string HexText(std::span<const std::uint8_t> bytes);
// Parses hex digits, blanks and other separators ignored; an odd digit count drops the last.
Bytes ParseHex(std::string_view text);
// XOR of all bytes.
std::uint8_t XorCheck(std::span<const std::uint8_t> bytes);

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace sim
