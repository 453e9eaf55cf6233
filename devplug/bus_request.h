// The bus enumerator's side of plugging as this library sees it: the interface class it is found
// by, the plug and unplug control codes, the two request layouts and the names of a virtual
// reader device. Shared with the stand-in bus enumerator and the virtual reader driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devplug {

inline constexpr const char* kBusInterfaceClass = "{D45F7840-6A0C-11D2-B841-00C04FAD5171}";
// Device type 0x2A, buffered, any access: functions 0 (plug) and 1 (unplug).
inline constexpr std::uint32_t IOCTL_BUS_PLUG = 0x2A0000;
inline constexpr std::uint32_t IOCTL_BUS_UNPLUG = 0x2A0004;

// BusPlugRequest: size (8), serial number, then the hardware identifier as a UTF-16 multi-string.
inline constexpr std::uint32_t kPlugFixedSize = 8;
// BusUnplugRequest: size (16), serial number, 8 reserved bytes.
inline constexpr std::uint32_t kUnplugRequestSize = 16;

// The hardware identifier of every virtual reader device.
inline constexpr const char16_t* kVirtualReaderHardwareId = u"VARNOX PC/SC\\PC/SC Device";

// Only the low 16 bits of a port argument count.
inline std::uint32_t PortOf(std::int32_t argument) { return static_cast<std::uint32_t>(argument) & 0xFFFF; }

// The plug request for the port: 8 + 2 * (n + 2) bytes for a hardware identifier of n characters.
std::vector<std::uint8_t> BuildPlugRequest(std::uint32_t port, const std::u16string& hardwareId);
std::vector<std::uint8_t> BuildUnplugRequest(std::uint32_t port);

// "\\.\vrnx_dev_NN\devplug": the presence probe of the port's reader device (two digits at least).
std::string ProbePath(std::uint32_t port);

}  // namespace devplug
