// Control codes between the two PC/SC families: pcsc-lite numbers a reader's function n as
// 0x42000000 + n, the resource manager as the device-control code 0x310000 + 4n.
#pragma once

#include <cstdint>

namespace pcscbridge {

// A pcsc-lite code becomes the resource manager's; any other code (one already in that form, as the
// feature list the service answers holds them) passes unchanged. Functions past the 12 bits a
// device-control code has for them pass unchanged too, and the reader refuses them.
constexpr std::uint32_t ToResourceManagerCode(std::uint32_t code) {
    constexpr std::uint32_t kLiteBase = 0x42000000u;
    constexpr std::uint32_t kFunctions = 0x1000u;
    if (code >= kLiteBase && code - kLiteBase < kFunctions) return 0x310000u + 4u * (code - kLiteBase);
    return code;
}

}  // namespace pcscbridge
