// The card terminal's answer (KtAnswer: two length bytes, data, error length, error bytes) parsed into
// data and error bytes, and the error bytes turned into the API's result. A malformed answer is 1, 03.
#pragma once

#include "quillet/base/zka_sig_result.h"

class C_KTResponse {
public:
    // Throws C_ZkaSigException 1, 03 for a malformed answer, and a standard out-of-range error for
    // one that ends before its error length.
    void Parse(const ByteString& answer);
    // The result the error bytes stand for (0 when there are none).
    C_ZkaSigResult GetResult() const;
    bool Failed() const { return !m_errorBytes.empty(); }

    const ByteString& Data() const { return m_data; }
    const ByteString& ErrorBytes() const { return m_errorBytes; }
    // For the log: HexText of the data, " , ", HexText of the error bytes.
    std::string Text() const;

private:
    ByteString m_data;
    ByteString m_errorBytes;
};
