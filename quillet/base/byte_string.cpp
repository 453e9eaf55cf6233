/*
 * Packs and unpacks numbers and TLV headers in byte strings and writes bytes as log text. CutTail
 * and TakeFront shorten the string they are given, so the order of calls on one string matters.
 * The TLV and command encoders build on AppendBigEndian, ListText and ApduText on HexText.
 */
#include "quillet/base/byte_string.h"

ByteString ByteOf(std::uint32_t number) { return ByteString(1, static_cast<char>(number & 0xFF)); }

void AppendBigEndian(ByteString& bytes, std::uint64_t number, std::size_t count) {
    // Positions from 8 up are written as zero because shifting a 64-bit number by 64 or more is
    // undefined. 0x01020304 with a count of 3 gives 02 03 04.
    for (std::size_t i = count; i-- > 0;)
        bytes.push_back(static_cast<char>(i < 8 ? (number >> (8 * i)) & 0xFF : 0));
}

std::uint64_t BigEndianValue(const ByteString& bytes) {
    std::uint64_t value = 0;
    // The cast keeps a byte such as 0xFF from being sign-extended over the bits already gathered.
    // Beyond eight bytes the leading ones are shifted out.
    for (char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
    return value;
}

ByteString CutTail(ByteString& bytes, std::size_t n) {
    // Without this limit the subtraction below would wrap round and substr would throw.
    if (n > bytes.size()) n = bytes.size();
    ByteString tail = bytes.substr(bytes.size() - n);
    bytes.resize(bytes.size() - n);
    return tail;
}

ByteString TakeFront(ByteString& bytes, std::size_t n) {
    if (n > bytes.size()) n = bytes.size();
    ByteString front = bytes.substr(0, n);
    bytes.erase(0, n);
    return front;
}

ByteString TailBytes(const ByteString& bytes, std::size_t n) {
    if (n > bytes.size()) n = bytes.size();
    return bytes.substr(bytes.size() - n);
}

// The length field holds the given length, not value.size(), so the two may differ. 0x7F is
// written as 7F, 0x80 as 81 80 and 0x100 as 82 01 00.
ByteString EncodeTlvElement(const ByteString& tag, const ByteString& value, std::size_t length) {
    ByteString out = tag;
    if (length < 0x80) {
        AppendBigEndian(out, length, 1);
    } else if (length < 0x100) {
        out.push_back(static_cast<char>(0x81));
        AppendBigEndian(out, length, 1);
    } else {
        out.push_back(static_cast<char>(0x82));
        AppendBigEndian(out, length, 2);
    }
    return out + value;
}

ByteString EncodeTlv(std::uint8_t tag, const ByteString& value) {
    return EncodeTlvElement(ByteOf(tag), value, value.size());
}

std::size_t TlvTotalLength(const ByteString& bytes, const ByteString& errorBytes, std::size_t& lengthFieldSize) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Only the header is looked at: 30 05 gives 5 + 2 = 7 even when the value is not there.
    if (bytes.size() >= 2 && at(1) < 0x80) {
        lengthFieldSize = 1;
        return at(1) + 2u;
    }
    if (bytes.size() >= 3 && at(1) == 0x81) {
        lengthFieldSize = 2;
        return at(2) + 3u;
    }
    if (bytes.size() >= 4 && at(1) == 0x82) {
        lengthFieldSize = 3;
        return (at(2) << 8 | at(3)) + 4u;
    }
    // Also reached for the length bytes 80 and 83 and above; lengthFieldSize is then left as it
    // was.
    throw C_ZkaSigException(3, errorBytes);
}

std::string HexText(const ByteString& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "'";
    for (char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
        text += ' ';
    }
    return text + "'";
}

std::string ListText(const std::vector<ByteString>& list) {
    std::string text = std::to_string(list.size());
    for (const ByteString& element : list) text += " , " + HexText(element);
    return text;
}

std::string ApduText(const ByteString& apdu) {
    constexpr std::size_t kHeader = 5;  // CLA INS P1 P2 Lc stay readable
    if (apdu.size() <= kHeader) return HexText(apdu);
    const auto ins = static_cast<std::uint8_t>(apdu[1]);
    if (ins != 0x20 && ins != 0x21 && ins != 0x24 && ins != 0x2C) return HexText(apdu);
    std::string text = HexText(apdu.substr(0, kHeader));
    // Drops the closing apostrophe so that the masks land inside the quotes.
    text.pop_back();
    for (std::size_t i = kHeader; i < apdu.size(); ++i) text += "** ";
    return text + "'";
}

std::string LengthText(const ByteString& bytes) { return "<" + std::to_string(bytes.size()) + " bytes>"; }

ByteString CommandWithLength(const ByteString& header, const ByteString& data) {
    ByteString apdu = header;
    // 255 bytes still fit as FF; 256 bytes give 00 01 00.
    if (data.size() <= 255) {
        AppendBigEndian(apdu, data.size(), 1);
    } else {
        apdu += ByteOf(0);
        AppendBigEndian(apdu, data.size(), 2);
    }
    return apdu + data;
}
