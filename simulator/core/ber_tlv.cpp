/*
 * Reads BER-TLV objects from a byte span into owned copies and writes them into byte strings.
 * ReadOne takes one object off the front; ParseBer and ParseBerPrefix step forward by the size it
 * reports and differ in what a failure means: the first gives up everything, the second keeps what
 * it has. Nested objects are not opened, so a constructed value stays raw bytes until it is parsed
 * in turn.
 */
#include "simulator/core/ber_tlv.h"

#include <algorithm>

namespace sim {

namespace {

// One object from the front; nullopt when it cannot be read.
std::optional<BerObject> ReadOne(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    if (bytes.empty()) return std::nullopt;
    std::uint32_t tag = bytes[i++];
    if ((tag & 0x1F) == 0x1F) {
        // Subsequent bytes while bit 8 is set; at most three tag bytes in all.
        for (int n = 0;; ++n) {
            if (i >= bytes.size() || n == 2) return std::nullopt;
            std::uint8_t b = bytes[i++];
            tag = tag << 8 | b;
            if (!(b & 0x80)) break;
        }
    }
    if (i >= bytes.size()) return std::nullopt;
    std::size_t length = bytes[i++];
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        // Refuses the indefinite form (80) and more than three length bytes. The length need not
        // be minimal: 81 05 reads as 5, 82 01 00 as 256.
        if (count == 0 || count > 3 || bytes.size() - i < count) return std::nullopt;
        length = 0;
        for (std::size_t k = 0; k < count; ++k) length = length << 8 | bytes[i++];
    }
    // i is at most bytes.size() here, so the subtraction cannot wrap.
    if (length > bytes.size() - i) return std::nullopt;
    BerObject object;
    object.tag = tag;
    object.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i + length));
    object.size = i + length;
    return object;
}

}  // namespace

// Empty input gives an empty vector, not nullopt.
std::optional<std::vector<BerObject>> ParseBer(std::span<const std::uint8_t> bytes) {
    std::vector<BerObject> objects;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto object = ReadOne(bytes.subspan(at));
        if (!object) return std::nullopt;
        at += object->size;
        objects.push_back(std::move(*object));
    }
    return objects;
}

// The sizes of the returned objects add up to the offset where reading stopped.
std::vector<BerObject> ParseBerPrefix(std::span<const std::uint8_t> bytes) {
    std::vector<BerObject> objects;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto object = ReadOne(bytes.subspan(at));
        if (!object) break;
        at += object->size;
        objects.push_back(std::move(*object));
    }
    return objects;
}

// Returns the first object when a tag repeats. The pointer goes into the vector and is good only
// while that stays unchanged.
const BerObject* FindBer(const std::vector<BerObject>& objects, std::uint32_t tag) {
    auto it = std::find_if(objects.begin(), objects.end(), [tag](const BerObject& o) { return o.tag == tag; });
    return it == objects.end() ? nullptr : &*it;
}

// Writes the shortest length form: 200 value bytes give 81 C8, 300 give 82 01 2C. The value must
// not view out itself, since the pushes may move its storage.
void AppendBer(Bytes& out, std::uint32_t tag, std::span<const std::uint8_t> value) {
    if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16));
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    std::size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
}

Bytes Ber(std::uint32_t tag, std::span<const std::uint8_t> value) {
    Bytes out;
    AppendBer(out, tag, value);
    return out;
}

}  // namespace sim
