/*
 * Turns raw card bytes into a PIN or the historical bytes of an answer to reset. The PIN reader
 * tries the most specific coding first, and both functions check lengths before they read, giving
 * nullopt or an empty result for malformed input.
 */
#include "simulator/core/sim_card.h"

namespace sim {

namespace {

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads high nibble first and stops at count digits or at an F; a nibble from A to E rejects the
// whole input. No digits at all also gives nullopt, through AllDigits.
std::optional<std::string> Nibbles(std::span<const std::uint8_t> bytes, std::size_t count) {
    std::string pin;
    for (std::uint8_t b : bytes) {
        for (int shift : {4, 0}) {
            int d = (b >> shift) & 0x0F;
            if (pin.size() == count || d == 0x0F) return AllDigits(pin) ? std::optional(pin) : std::nullopt;
            if (d > 9) return std::nullopt;
            pin += static_cast<char>('0' + d);
        }
    }
    return AllDigits(pin) ? std::optional(pin) : std::nullopt;
}

}  // namespace

std::optional<std::string> DecodePin(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    // Format 2: control nibble 2, length nibble, packed digits, F padding to 8 bytes.
    if (bytes.size() == 8 && (bytes[0] >> 4) == 2) {
        std::size_t n = bytes[0] & 0x0F;
        if (n >= 4 && n <= 12) return Nibbles(bytes.subspan(1), n);
    }
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == 0xFF || bytes[end - 1] == 0x00)) --end;
    std::string ascii(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    // ASCII goes before packed digits because 31 32 33 34 fits both: it is read as 1234, not
    // 31323334.
    if (AllDigits(ascii)) return ascii;
    return Nibbles(bytes, 2 * bytes.size());
}

Bytes HistoricalBytes(std::span<const std::uint8_t> atr) {
    if (atr.size() < 2) return {};
    std::size_t k = atr[1] & 0x0F;
    std::size_t i = 1;
    std::uint8_t y = atr[1] >> 4;
    while (true) {
        // The count includes TDi, the last byte of its group, so i + present lands on it. With T0
        // = 81 and TD1 = 01, i moves to 2, no group follows, and the one historical byte is at 3.
        std::size_t present = static_cast<std::size_t>(__builtin_popcount(y));
        bool more = (y & 0x8) != 0;
        std::size_t td = i + present;  // position of TDi when present
        if (!more) {
            i += present;
            break;
        }
        if (td >= atr.size()) return {};
        y = atr[td] >> 4;
        i = td;
    }
    if (i + 1 + k > atr.size()) return {};
    return Bytes(atr.begin() + static_cast<std::ptrdiff_t>(i + 1), atr.begin() + static_cast<std::ptrdiff_t>(i + 1 + k));
}

}  // namespace sim
