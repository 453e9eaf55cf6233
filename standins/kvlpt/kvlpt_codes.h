// The control codes of the parallel-port reader's driver "kvlpt" (device "\\.\KVRDEV") and the
// status it completes the clock-rate code with at the slowest or fastest rate. Shared by the
// driver and whoever talks to it.
#pragma once

#include <cstdint>

namespace kvlpt {

inline constexpr std::uint32_t kOpenReader = 0x80822204;   // CTN, port, Cwt, 0 (16 bits each)
inline constexpr std::uint32_t kCloseReader = 0x80822208;
inline constexpr std::uint32_t kWriteBlock = 0x8082220C;   // emulated Windows 95/98
inline constexpr std::uint32_t kReadBlock = 0x80822210;    // emulated Windows 95/98
inline constexpr std::uint32_t kHardwareReset = 0x80822214;
inline constexpr std::uint32_t kClockRate = 0x80822220;    // 4 bytes: 1 raise, 0 lower
inline constexpr std::uint32_t kClockRateLimit = 0x80000010;
inline constexpr std::uint32_t kReadBlockSize = 273;
// The open code's byte count: ready, printer switched off, reader switched off, no answer.
inline constexpr std::uint32_t kOpenReady = 0, kOpenPrinterOff = 1, kOpenReaderOff = 2, kOpenNoStatus = 3;
// The driver's read time when the service's Parameters hold no "ReadTime" (ms).
inline constexpr std::uint32_t kDefaultReadTimeMs = 5000;
inline constexpr std::uint32_t kDefaultCwtMs = 20;

}  // namespace kvlpt
