// The USB descriptors of a simulated reader: the device descriptor, the one configuration with
// its interface and three endpoints (interrupt-IN, bulk-IN, bulk-OUT, 64-byte packets, in that
// order, which is the order of the interface's pipes), and the string descriptors. Bytes only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "simulator/core/bytes.h"
#include "simulator/core/reader_model.h"

namespace sim::usb {

inline constexpr std::uint16_t kMaxPacket = 64;
inline constexpr std::uint8_t kInterruptIn = 0x81;
inline constexpr std::uint8_t kBulkIn = 0x82;
inline constexpr std::uint8_t kBulkOut = 0x02;
inline constexpr std::uint8_t kStringManufacturer = 1, kStringProduct = 2, kStringSerial = 3;

Bytes DeviceDescriptor(const ReaderModel& model);
Bytes ConfigurationDescriptor();
// Index 0: the language table (US English); 1 "VARNOX", 2 the product text (none when the model
// has none), 3 the serial number. Any language id gives the same texts.
std::optional<Bytes> StringDescriptor(const ReaderModel& model, const std::string& serial, std::uint8_t index);

}  // namespace sim::usb
