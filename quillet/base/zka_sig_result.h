// The result every operation and export of the signature API gives (a code and the error bytes the
// caller receives) and the exception the operations throw to carry one. Not the KT's error blocks
// (kt_response.h), which turn into results there.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>

// Byte strings of the signature API: a standard string used for bytes, numbers most significant first.
using ByteString = std::string;

// The bytes given as numbers: Bytes({0x00, 0x06}).
ByteString Bytes(std::initializer_list<int> bytes);

struct C_ZkaSigResult {
    int code = 0;
    ByteString errorBytes;

    C_ZkaSigResult() = default;
    C_ZkaSigResult(int resultCode, ByteString bytes) : code(resultCode), errorBytes(std::move(bytes)) {}
    C_ZkaSigResult(int resultCode, const void* bytes, std::size_t count)
        : code(resultCode), errorBytes(static_cast<const char*>(bytes), count) {}
};

class C_ZkaSigException : public std::exception {
public:
    C_ZkaSigException(int code, ByteString bytes) : m_result(code, std::move(bytes)) {}
    C_ZkaSigException(int code, const void* bytes, std::size_t count) : m_result(code, bytes, count) {}
    C_ZkaSigException(const C_ZkaSigException&) = default;
    explicit C_ZkaSigException(C_ZkaSigResult result) : m_result(std::move(result)) {}

    const C_ZkaSigResult& Result() const { return m_result; }
    const char* what() const noexcept override { return "signature API failure"; }

private:
    C_ZkaSigResult m_result;
};

// The results the API gives in many places.
namespace zka_result {
inline C_ZkaSigResult Ok() { return {}; }
inline C_ZkaSigResult BufferTooSmall() { return {3, Bytes({0x00, 0x01})}; }
inline C_ZkaSigResult WrongLength() { return {3, Bytes({0x00, 0x02})}; }
inline C_ZkaSigResult OutOfRange() { return {3, Bytes({0x00, 0x04})}; }
inline C_ZkaSigResult NoObject() { return {3, Bytes({0x00, 0x05})}; }
inline C_ZkaSigResult UnknownCardHandle() { return {3, Bytes({0x00, 0x06})}; }
inline C_ZkaSigResult MissingReference() { return {3, Bytes({0x01, 0x01})}; }
inline C_ZkaSigResult Unexpected() { return {3, Bytes({0x03, 0x01})}; }
inline C_ZkaSigResult Malformed() { return {1, Bytes({0x03})}; }
}  // namespace zka_result

// A result as the API log writes it: the code in decimal, " , " and the error bytes as HexText.
std::string ResultText(const C_ZkaSigResult& result);
