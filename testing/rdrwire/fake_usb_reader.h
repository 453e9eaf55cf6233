// The USB reader the driver's tests plug in the I/O manager's process: a scripted device with the
// readers' vendor id, a vendor-specific interface with an interrupt-in (0x81), a bulk-in (0x82) and
// a bulk-out (0x02) pipe, and the product, product text and serial number asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "testing/scripted_usb_device.h"

namespace rdrwire_test {

using testing_support::ScriptedUsbDevice;

inline std::shared_ptr<ScriptedUsbDevice> MakeFakeUsbReader(std::uint16_t product, std::string productText,
                                                            std::string serial) {
    return std::make_shared<ScriptedUsbDevice>(testing_support::ScriptedUsbIdentity{
        .vendor = 0x4E2B,
        .product = product,
        .release = 0x0123,
        .maxPacketSize0 = 8,
        .interfaceClass = 0xFF,
        .manufacturer = "Kavira",
        .productText = std::move(productText),
        .serial = std::move(serial),
    });
}

}  // namespace rdrwire_test
