/*
 * Lays numbers and strings out as message bytes and reads them back, lowest byte first whatever
 * the machine's own order. No field types are written, so both sides must put and get fields in
 * the same order. A failed read makes later ones fail too, so one Ok() check after the last read
 * is enough.
 */
#include "platform/client/host/syshost_protocol.h"

namespace syshost {

MessageWriter& MessageWriter::PutU32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

MessageWriter& MessageWriter::PutU64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

MessageWriter& MessageWriter::PutString(std::string_view text) {
    PutU32(static_cast<std::uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

std::uint32_t MessageReader::GetU32() {
    if (!ok_ || size_ - pos_ < 4) {
        ok_ = false;
        return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return value;
}

std::uint64_t MessageReader::GetU64() {
    std::uint64_t low = GetU32();
    std::uint64_t high = GetU32();
    return ok_ ? (low | (high << 32)) : 0;
}

std::string MessageReader::GetString() {
    std::uint32_t length = GetU32();
    // pos_ never passes size_, so this subtraction cannot wrap, however large the received length
    // is.
    if (!ok_ || size_ - pos_ < length) {
        ok_ = false;
        return {};
    }
    std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return text;
}

}  // namespace syshost
