/*
 * Splits a terminal answer into data and error bytes and maps the known error blocks to result
 * codes. GetResult and Text read what the last Parse left, and Parse clears both fields first so
 * that a reused object keeps nothing of an earlier answer.
 */
#include "quillet/kt/kt_response.h"

#include <stdexcept>

#include "quillet/base/byte_string.h"

void C_KTResponse::Parse(const ByteString& answer) {
    m_data.clear();
    m_errorBytes.clear();
    if (answer.size() < 3) throw C_ZkaSigException(zka_result::Malformed());
    const std::size_t n = BigEndianValue(answer.substr(0, 2));
    if (n > 0) {
        if (answer.size() - 2 < n) throw C_ZkaSigException(zka_result::Malformed());
        m_data = answer.substr(2, n);
    }
    // The bytes 00 01 AA pass the checks above with n = 1 but end here, where the error length
    // would stand.
    if (2 + n >= answer.size()) throw std::out_of_range("KT answer ends before its error length");
    const std::size_t e = static_cast<std::uint8_t>(answer[2 + n]);
    if (e == 0) return;
    ByteString errors = answer.substr(3 + n);
    if (errors.size() != e) throw C_ZkaSigException(zka_result::Malformed());
    m_errorBytes = std::move(errors);
}

C_ZkaSigResult C_KTResponse::GetResult() const {
    // An all-zero block gives code 0 although Failed() is true for it, so callers have to handle
    // that pair.
    if (m_errorBytes.empty() || m_errorBytes == Bytes({0, 0, 0, 0, 0, 0})) return {};
    if (m_errorBytes == Bytes({0x00, 0x01, 0x02, 0x00, 0x00, 0x01})) return {6, ByteString()};
    if (m_errorBytes == Bytes({0x00, 0x01, 0x05, 0x00, 0x00, 0x00})) return {2, ByteString()};
    return {4, m_errorBytes};
}

std::string C_KTResponse::Text() const { return HexText(m_data) + " , " + HexText(m_errorBytes); }
