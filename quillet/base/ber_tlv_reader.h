// Reads the BER-TLV elements of one level of card data one after the other: tags of one or two
// bytes, lengths up to two bytes. Stops at the first element it cannot read; never reads past the data.
#pragma once

#include <cstddef>

#include "quillet/base/zka_sig_result.h"

struct C_BerTlvElement {
    ByteString value;
    ByteString tag;
    ByteString whole;  // tag, length and value as they stand in the data
    std::size_t index = 0;        // the reader's element count after reading this one (1 for the first)
    std::size_t valueOffset = 0;  // where the value begins in the reader's data
};

class C_BerTlvReader {
public:
    explicit C_BerTlvReader(ByteString data) : m_data(std::move(data)) {}

    bool AtEnd() const { return m_position >= m_data.size(); }
    bool ReadTag(ByteString& tag);
    bool ReadLength(std::size_t& length);
    bool Next(C_BerTlvElement& element);
    // The next element of this level whose tag is `tag` exactly, from the current position on.
    bool FindTag(const ByteString& tag, C_BerTlvElement& element);

private:
    std::uint8_t At(std::size_t i) const { return static_cast<std::uint8_t>(m_data[i]); }
    std::size_t Left() const { return AtEnd() ? 0 : m_data.size() - m_position; }

    ByteString m_data;
    std::size_t m_position = 0;
    std::size_t m_count = 0;
};
