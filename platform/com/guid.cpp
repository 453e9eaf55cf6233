/*
 * Converts GUIDs to and from their 38-character braced text; the parser checks the length and
 * punctuation first, then reads digits at fixed offsets, so its digit helpers do no bounds checks
 * of their own.
 */
#include <cstdio>
#include <cstring>

#include "platform/com/com_types.h"

namespace platform::com {

std::string GuidText(REFGUID guid) {
    // 38 characters and the terminating NUL; the zero-padded widths make every GUID the same
    // length.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `digits` hex digits from text[at]; false when one is not a digit.
bool Hex(const std::string& text, std::size_t at, int digits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + static_cast<std::size_t>(i)]);
        if (d < 0) return false;
        // Eight digits at most are asked for, which just fill 32 bits; "1F" gives 1 * 16 + 15 =
        // 31.
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

}  // namespace

bool ParseGuid(const std::string& text, GUID& guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return false;
    std::uint32_t value = 0;
    GUID out{};
    if (!Hex(text, 1, 8, value)) return false;
    out.Data1 = value;
    if (!Hex(text, 10, 4, value)) return false;
    out.Data2 = static_cast<std::uint16_t>(value);
    if (!Hex(text, 15, 4, value)) return false;
    out.Data3 = static_cast<std::uint16_t>(value);
    // Offsets of the byte pairs; the step from 22 to 25 skips the dash at 24.
    static const std::size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!Hex(text, at[i], 2, value)) return false;
        out.Data4[i] = static_cast<std::uint8_t>(value);
    }
    // Assigned only once every field has parsed, so a failure leaves the caller's GUID untouched.
    guid = out;
    return true;
}

}  // namespace platform::com
