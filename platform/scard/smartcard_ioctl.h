// What a smart-card reader driver answers on its smart-card device interface: the class of the
// interface, the IOCTL_SMARTCARD_* control codes with their buffers, the reader states and the
// attribute ids, as the resource manager sends them and drivers (the test driver among them)
// serve them. Wire values only; no code.
#pragma once

#include <cstdint>

namespace scard {

// The device interface class drivers publish their readers under.
inline constexpr const char* kReaderInterfaceClass = "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";

inline constexpr std::uint32_t SmartcardCtlCode(std::uint32_t function) { return (0x31u << 16) | (function << 2); }

// in: u32 SCARD_POWER_DOWN / SCARD_COLD_RESET / SCARD_WARM_RESET; out: the ATR after a reset.
inline constexpr std::uint32_t IOCTL_SMARTCARD_POWER = SmartcardCtlCode(1);
// in: u32 attribute id; out: its value.
inline constexpr std::uint32_t IOCTL_SMARTCARD_GET_ATTRIBUTE = SmartcardCtlCode(2);
// in: u32 attribute id, then the value.
inline constexpr std::uint32_t IOCTL_SMARTCARD_SET_ATTRIBUTE = SmartcardCtlCode(3);
inline constexpr std::uint32_t IOCTL_SMARTCARD_CONFISCATE = SmartcardCtlCode(4);
// in: u32 protocol, u32 header length (8), then the command; out: the same header, then the answer.
inline constexpr std::uint32_t IOCTL_SMARTCARD_TRANSMIT = SmartcardCtlCode(5);
inline constexpr std::uint32_t IOCTL_SMARTCARD_EJECT = SmartcardCtlCode(6);
inline constexpr std::uint32_t IOCTL_SMARTCARD_SWALLOW = SmartcardCtlCode(7);
// Pending until a card is present / until it has gone.
inline constexpr std::uint32_t IOCTL_SMARTCARD_IS_PRESENT = SmartcardCtlCode(10);
inline constexpr std::uint32_t IOCTL_SMARTCARD_IS_ABSENT = SmartcardCtlCode(11);
// in: u32 protocol mask; out: u32 the protocol chosen.
inline constexpr std::uint32_t IOCTL_SMARTCARD_SET_PROTOCOL = SmartcardCtlCode(12);
// out: u32 state (below).
inline constexpr std::uint32_t IOCTL_SMARTCARD_GET_STATE = SmartcardCtlCode(14);
inline constexpr std::uint32_t IOCTL_SMARTCARD_GET_LAST_ERROR = SmartcardCtlCode(15);

inline constexpr std::uint32_t SCARD_POWER_DOWN = 0;
inline constexpr std::uint32_t SCARD_COLD_RESET = 1;
inline constexpr std::uint32_t SCARD_WARM_RESET = 2;

// Reader states of IOCTL_SMARTCARD_GET_STATE (and of SCardStatus).
inline constexpr std::uint32_t SCARD_UNKNOWN = 0;
inline constexpr std::uint32_t SCARD_ABSENT = 1;
inline constexpr std::uint32_t SCARD_PRESENT = 2;
inline constexpr std::uint32_t SCARD_SWALLOWED = 3;
inline constexpr std::uint32_t SCARD_POWERED = 4;
inline constexpr std::uint32_t SCARD_NEGOTIABLE = 5;
inline constexpr std::uint32_t SCARD_SPECIFIC = 6;

// Attribute ids (class << 16 | tag).
inline constexpr std::uint32_t SCARD_ATTR_VENDOR_NAME = 0x10100;
inline constexpr std::uint32_t SCARD_ATTR_VENDOR_IFD_TYPE = 0x10101;
inline constexpr std::uint32_t SCARD_ATTR_VENDOR_IFD_VERSION = 0x10102;
inline constexpr std::uint32_t SCARD_ATTR_VENDOR_IFD_SERIAL_NO = 0x10103;
inline constexpr std::uint32_t SCARD_ATTR_CHANNEL_ID = 0x20110;
inline constexpr std::uint32_t SCARD_ATTR_CURRENT_PROTOCOL_TYPE = 0x80201;
inline constexpr std::uint32_t SCARD_ATTR_ATR_STRING = 0x90303;
// The system class: answered by the resource manager itself, never by the driver.
inline constexpr std::uint32_t SCARD_CLASS_SYSTEM = 0x7FFF;
inline constexpr std::uint32_t SCARD_ATTR_DEVICE_UNIT = 0x7FFF0001;
inline constexpr std::uint32_t SCARD_ATTR_DEVICE_IN_USE = 0x7FFF0002;
inline constexpr std::uint32_t SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = 0x7FFF0003;
inline constexpr std::uint32_t SCARD_ATTR_DEVICE_SYSTEM_NAME_A = 0x7FFF0004;

}  // namespace scard
