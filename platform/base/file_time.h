// Win32's FILETIME (100 ns steps since 1601-01-01 UTC) and its conversion from the clock's time.
// Only the record and the conversion; file and registry times are kept by their owners.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/win_types.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

namespace platform {

// 100 ns steps between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

inline std::uint64_t ToFileTimeValue(std::chrono::system_clock::time_point when) {
    auto steps = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        when.time_since_epoch());
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(steps.count());
}

inline FILETIME ToFileTime(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace platform
