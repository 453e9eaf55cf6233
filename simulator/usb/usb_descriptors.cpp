/*
 * Builds the byte sequences a USB host reads when it enumerates the reader; the functions share no
 * state and each returns a fresh buffer. ConfigurationDescriptor joins its own header, the
 * interface and the three Endpoint results into one block, because a host reads them in a single
 * request.
 */
#include "simulator/usb/usb_descriptors.h"

namespace sim::usb {

namespace {

// Low byte first, as USB wants it: 0x0110 goes out as 10 01.
void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint8_t interval) {
    Bytes e{7, 0x05, address, attributes};
    Put16(e, kMaxPacket);
    e.push_back(interval);
    return e;
}

}  // namespace

Bytes DeviceDescriptor(const ReaderModel& model) {
    Bytes d{18, 0x01};
    Put16(d, 0x0110);               // USB 1.1, full speed
    d.insert(d.end(), {0x00, 0x00, 0x00, static_cast<std::uint8_t>(kMaxPacket)});  // class at the interface
    Put16(d, kVendorId);
    Put16(d, model.idProduct);
    Put16(d, model.BcdDevice());
    d.push_back(kStringManufacturer);
    // Index 0 tells the host there is no such string, in step with StringDescriptor, which has no
    // answer for that index then.
    d.push_back(model.productText ? kStringProduct : 0);
    d.push_back(kStringSerial);
    d.push_back(1);  // one configuration
    return d;
}

Bytes ConfigurationDescriptor() {
    Bytes c{9, 0x02, 0, 0, 1, 1, 0, 0x80, 50};  // one interface, value 1, bus powered, 100 mA
    Bytes i{9, 0x04, 0, 0, 3, 0xFF, 0x00, 0x00, 0};  // vendor-specific interface with three endpoints
    c.insert(c.end(), i.begin(), i.end());
    for (const Bytes& e : {Endpoint(kInterruptIn, 0x03, 16), Endpoint(kBulkIn, 0x02, 0), Endpoint(kBulkOut, 0x02, 0)})
        c.insert(c.end(), e.begin(), e.end());
    // Total length, known only once all parts are in: 9 + 9 + 3 * 7 = 39. The high byte can stay 0
    // while the sum is below 256.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = 0;
    return c;
}

std::optional<Bytes> StringDescriptor(const ReaderModel& model, const std::string& serial, std::uint8_t index) {
    std::string text;
    switch (index) {
    case 0: return Bytes{4, 0x03, 0x09, 0x04};
    case kStringManufacturer: text = "VARNOX"; break;
    case kStringProduct:
        if (!model.productText) return std::nullopt;
        text = *model.productText;
        break;
    case kStringSerial: text = serial; break;
    default: return std::nullopt;
    }
    // The length byte counts itself, the type and two bytes per character: 2 + 2 * 6 = 14 for
    // "VARNOX". It holds up to 126 characters.
    Bytes s{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) Put16(s, static_cast<std::uint8_t>(c));
    return s;
}

}  // namespace sim::usb
