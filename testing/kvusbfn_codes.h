// The control codes of the USB test function driver KvUsbFn (testing/kvusbfn_driver.cpp).
#pragma once

#include <cstdint>

namespace kvusbfn_detail {
constexpr std::uint32_t Code(std::uint32_t function) { return (0x8001u << 16) | (function << 2); }
}  // namespace kvusbfn_detail

inline constexpr std::uint32_t IOCTL_KVUSBFN_WRITE = kvusbfn_detail::Code(0x800);           // bulk OUT
inline constexpr std::uint32_t IOCTL_KVUSBFN_READ = kvusbfn_detail::Code(0x801);            // bulk IN
inline constexpr std::uint32_t IOCTL_KVUSBFN_READ_INTERRUPT = kvusbfn_detail::Code(0x802);  // interrupt IN
inline constexpr std::uint32_t IOCTL_KVUSBFN_CLASS = kvusbfn_detail::Code(0x803);    // 6 bytes: bits, request, value, index
inline constexpr std::uint32_t IOCTL_KVUSBFN_VENDOR_IN = kvusbfn_detail::Code(0x804);
inline constexpr std::uint32_t IOCTL_KVUSBFN_PORT_STATUS = kvusbfn_detail::Code(0x805);
inline constexpr std::uint32_t IOCTL_KVUSBFN_RESET_PORT = kvusbfn_detail::Code(0x806);
inline constexpr std::uint32_t IOCTL_KVUSBFN_ABORT = kvusbfn_detail::Code(0x807);
inline constexpr std::uint32_t IOCTL_KVUSBFN_RESET_PIPE = kvusbfn_detail::Code(0x808);  // 1 byte: pipe index
inline constexpr std::uint32_t IOCTL_KVUSBFN_HALT = kvusbfn_detail::Code(0x809);        // 1 byte: pipe index
inline constexpr std::uint32_t IOCTL_KVUSBFN_LOG = kvusbfn_detail::Code(0x80A);         // (major, minor) pairs
inline constexpr std::uint32_t IOCTL_KVUSBFN_INVALIDATE = kvusbfn_detail::Code(0x80B);
inline constexpr std::uint32_t IOCTL_KVUSBFN_POWER_STATE = kvusbfn_detail::Code(0x80C);  // DEVICE_POWER_STATE
// The device descriptor (asked for again) and then the configuration descriptor read at start.
inline constexpr std::uint32_t IOCTL_KVUSBFN_DESCRIPTORS = kvusbfn_detail::Code(0x80D);
// 1 byte: a PnP minor function. The next such request waits in the driver until the test lets it go.
inline constexpr std::uint32_t IOCTL_KVUSBFN_HOLD_PNP = kvusbfn_detail::Code(0x80E);
