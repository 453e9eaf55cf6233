/*
 * Walks one level of TLV data with a single position, which ReadTag and ReadLength move on only
 * when they succeed. Next combines the two and cuts out the value, and FindTag repeats Next until
 * a tag matches. After a failed Next the position may stand inside the element, so a caller has to
 * stop there.
 */
#include "quillet/base/ber_tlv_reader.h"

#include <cstdint>

bool C_BerTlvReader::ReadTag(ByteString& tag) {
    if (AtEnd()) return false;
    std::size_t size = 1;
    // Five low bits all set announce a second tag byte: 9F & 1F is 1F, so 9F 01 is one tag of two
    // bytes.
    if ((At(m_position) & 0x1F) == 0x1F) {
        // Tags of three or more bytes are not used by the card.
        if (Left() < 2 || (At(m_position + 1) & 0x80) != 0) return false;
        size = 2;
    }
    tag = m_data.substr(m_position, size);
    m_position += size;
    return true;
}

bool C_BerTlvReader::ReadLength(std::size_t& length) {
    if (AtEnd()) return false;
    const std::uint8_t first = At(m_position);
    if (first == 0x82) {
        if (Left() < 3) return false;
        length = static_cast<std::size_t>(At(m_position + 1)) << 8 | At(m_position + 2);
        m_position += 3;
    } else if (first == 0x81) {
        if (Left() < 2) return false;
        length = At(m_position + 1);
        m_position += 2;
    } else if ((first & 0x80) != 0) {
        return false;  // indefinite (80) and longer forms are refused
    } else {
        length = first;
        m_position += 1;
    }
    return true;
}

bool C_BerTlvReader::Next(C_BerTlvElement& element) {
    const std::size_t start = m_position;
    ByteString tag;
    std::size_t length = 0;
    if (!ReadTag(tag) || !ReadLength(length)) return false;
    element.index = ++m_count;
    if (length > Left()) return false;
    element.tag = tag;
    element.value = m_data.substr(m_position, length);
    element.valueOffset = m_position;
    m_position += length;
    element.whole = m_data.substr(start, m_position - start);
    return true;
}

bool C_BerTlvReader::FindTag(const ByteString& tag, C_BerTlvElement& element) {
    while (!AtEnd()) {
        // A local element keeps the caller's untouched when nothing matches.
        C_BerTlvElement next;
        if (!Next(next)) return false;
        if (next.tag == tag) {
            element = std::move(next);
            return true;
        }
    }
    return false;
}
