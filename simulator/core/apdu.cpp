/*
 * Translates between raw bytes and the structures the simulator works on: command APDUs, and lists
 * of tag, length and value objects. The parsers accept only input whose size agrees exactly with
 * its own length fields and return nullopt otherwise, so a caller gets a whole result or none.
 * AppendObject writes the form ParseDataObjects reads, and Encode the short form Parse reads.
 */
#include "simulator/core/apdu.h"

#include <algorithm>

namespace sim {

std::optional<CommandApdu> CommandApdu::Parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    CommandApdu apdu;
    apdu.cla = bytes[0];
    apdu.ins = bytes[1];
    apdu.p1 = bytes[2];
    apdu.p2 = bytes[3];
    if (bytes.size() == 4) return apdu;
    // A lone fifth byte is Le, not Lc; 00 stands for 256, which one byte cannot hold.
    if (bytes.size() == 5) {
        apdu.le = bytes[4] == 0 ? 256u : bytes[4];
        return apdu;
    }
    std::size_t lc = bytes[4];
    if (lc == 0) return std::nullopt;
    if (bytes.size() == 5 + lc) {
        apdu.data.assign(bytes.begin() + 5, bytes.end());
        return apdu;
    }
    // The total size alone tells the forms apart: with Lc 3, 8 bytes mean data only and 9 mean
    // data and a closing Le.
    if (bytes.size() == 6 + lc) {
        apdu.data.assign(bytes.begin() + 5, bytes.end() - 1);
        apdu.le = bytes.back() == 0 ? 256u : bytes.back();
        return apdu;
    }
    return std::nullopt;
}

std::optional<CommandApdu> CommandApdu::ParseAnyLength(std::span<const std::uint8_t> bytes) {
    // Parse refuses a 00 fifth byte with more bytes after it, and that is the mark of the extended
    // form, so no input fits both.
    if (auto shortForm = Parse(bytes)) return shortForm;
    if (bytes.size() < 7 || bytes[4] != 0x00) return std::nullopt;
    CommandApdu apdu;
    apdu.cla = bytes[0];
    apdu.ins = bytes[1];
    apdu.p1 = bytes[2];
    apdu.p2 = bytes[3];
    auto twoBytes = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]); };
    if (bytes.size() == 7) {
        std::uint32_t le = twoBytes(5);
        apdu.le = le == 0 ? 65536u : le;
        return apdu;
    }
    std::size_t lc = twoBytes(5);
    if (lc == 0) return std::nullopt;
    if (bytes.size() == 7 + lc) {
        apdu.data.assign(bytes.begin() + 7, bytes.end());
        return apdu;
    }
    if (bytes.size() == 9 + lc) {
        apdu.data.assign(bytes.begin() + 7, bytes.end() - 2);
        std::uint32_t le = twoBytes(bytes.size() - 2);
        apdu.le = le == 0 ? 65536u : le;
        return apdu;
    }
    return std::nullopt;
}

Bytes CommandApdu::Encode() const {
    Bytes out{cla, ins, p1, p2};
    if (!data.empty()) {
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le) out.push_back(static_cast<std::uint8_t>(*le & 0xFF));
    return out;
}

Bytes WithStatus(Bytes data, std::uint16_t status) {
    data.push_back(static_cast<std::uint8_t>(status >> 8));
    data.push_back(static_cast<std::uint8_t>(status & 0xFF));
    return data;
}

std::optional<std::vector<DataObject>> ParseDataObjects(std::span<const std::uint8_t> bytes) {
    std::vector<DataObject> objects;
    std::size_t i = 0;
    while (i < bytes.size()) {
        DataObject object;
        object.tag = bytes[i++];
        // Five low bits set mean that a second tag byte follows: 5F and 20 become 0x5F20.
        if ((object.tag & 0x1F) == 0x1F) {
            if (i >= bytes.size()) return std::nullopt;
            object.tag = static_cast<std::uint16_t>(object.tag << 8 | bytes[i++]);
        }
        if (i >= bytes.size()) return std::nullopt;
        std::size_t length = bytes[i++];
        if (length == 0xFF) {
            if (i + 2 > bytes.size()) return std::nullopt;
            length = static_cast<std::size_t>(bytes[i]) << 8 | bytes[i + 1];
            i += 2;
        }
        // i is at most the size here, so the subtraction cannot wrap.
        if (length > bytes.size() - i) return std::nullopt;
        object.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                            bytes.begin() + static_cast<std::ptrdiff_t>(i + length));
        i += length;
        objects.push_back(std::move(object));
    }
    return objects;
}

// Gives the first match when a tag occurs twice. The pointer leads into the caller's vector and
// holds only while that is unchanged.
const DataObject* FindObject(const std::vector<DataObject>& objects, std::uint16_t tag) {
    auto it = std::find_if(objects.begin(), objects.end(), [tag](const DataObject& o) { return o.tag == tag; });
    return it == objects.end() ? nullptr : &*it;
}

void AppendObject(Bytes& out, std::uint16_t tag, std::span<const std::uint8_t> value) {
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    // 255 already needs the long form, because FF as a length byte marks it: 254 goes out as FE,
    // 255 as FF 00 FF.
    if (value.size() < 255) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    }
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace sim
