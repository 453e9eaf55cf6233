/*
 * Allocates, measures and frees length-prefixed UTF-16 strings, each a single malloc block, and
 * converts them to and from 8-bit text. The caller's pointer lies 4 bytes into the block, so a
 * string must be released through SysFreeString, not plain free. Lengths come from the prefix, not
 * from a scan for a zero.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The length word sits right before the characters; the block starts there.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t* Prefix(BSTR text) { return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - kPrefix); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Keeps prefix, characters and terminator within 32 bits: at most 2147483644 characters, which
    // make 4294967288 bytes plus 6.
    if (length > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(length) * 2;
    // Three characters take 4 + 6 + 2 = 12 bytes; the stored length is 6.
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + 2));
    if (block == nullptr) return nullptr;
    const auto byteLength = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &byteLength, kPrefix);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (text != nullptr)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, Prefix(text), kPrefix);
    return bytes;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(Prefix(text));
}

namespace platform::com {

BSTR BstrFromLatin1(std::string_view text) {
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
    if (out == nullptr) return nullptr;
    // Without the unsigned step, a signed char 0xE9 would widen to 0xFFE9 instead of 0x00E9.
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

std::string Latin1FromBstr(BSTR text) {
    const UINT length = SysStringLen(text);
    std::string out(length, '\0');
    for (UINT i = 0; i < length; ++i) out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    return out;
}

}  // namespace platform::com
