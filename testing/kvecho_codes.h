// The control codes of the test driver KvEcho (testing/kvecho_driver.cpp).
#pragma once

#include <cstdint>

namespace kvecho_detail {
// Packs control codes in the Windows layout: the device type 0x8000 in the upper half, the
// function from bit 2 and the transfer method in the lowest two bits. Echo gives 0x80002000 and
// its direct form 0x80002006. The access bits 14 and 15 stay zero, which demands no particular
// access, as long as the function stays below 0x1000.
constexpr std::uint32_t Code(std::uint32_t function, std::uint32_t method) {
    return (0x8000u << 16) | (function << 2) | method;
}
}  // namespace kvecho_detail

inline constexpr std::uint32_t IOCTL_KVECHO_ECHO = kvecho_detail::Code(0x800, 0);         // output = input
// Method 2 is METHOD_OUT_DIRECT: the output buffer reaches the driver as an MDL, while the input
// still comes through the system buffer.
inline constexpr std::uint32_t IOCTL_KVECHO_ECHO_DIRECT = kvecho_detail::Code(0x801, 2);  // "GARD" + input
inline constexpr std::uint32_t IOCTL_KVECHO_OPENER = kvecho_detail::Code(0x802, 0);       // pid, uid, file name
inline constexpr std::uint32_t IOCTL_KVECHO_PEND = kvecho_detail::Code(0x803, 0);         // held until released
inline constexpr std::uint32_t IOCTL_KVECHO_RELEASE = kvecho_detail::Code(0x804, 0);      // completes the held
inline constexpr std::uint32_t IOCTL_KVECHO_BLOCK = kvecho_detail::Code(0x805, 0);        // blocks in dispatch
inline constexpr std::uint32_t IOCTL_KVECHO_UNBLOCK = kvecho_detail::Code(0x806, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_NAMED_EVENT = kvecho_detail::Code(0x807, 0);  // input: name
inline constexpr std::uint32_t IOCTL_KVECHO_SET_NAMED = kvecho_detail::Code(0x808, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_WAIT_NAMED = kvecho_detail::Code(0x809, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_CLOSE_NAMED = kvecho_detail::Code(0x80A, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_START_THREAD = kvecho_detail::Code(0x80B, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_STOP_THREAD = kvecho_detail::Code(0x80C, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_LEAK = kvecho_detail::Code(0x80D, 0);
inline constexpr std::uint32_t IOCTL_KVECHO_UNLEAK = kvecho_detail::Code(0x80E, 0);
