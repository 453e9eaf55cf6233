/*
 * Builds and throws the suite's exception, and fetches system message texts for error numbers. The
 * exception keeps its own copy of the text, so the caller's buffer may vanish while the stack
 * unwinds.
 */
#include "common/data/exception_ext.h"

#include <cstring>

#include "platform/base/error.h"

CExceptionExt::CExceptionExt(int code, const char* text, LONG value1, LONG value2)
    : m_nCode(code), m_nValue1(value1), m_nValue2(value2) {
    // strnlen looks at no more than 1023 characters, so a longer text is cut there.
    if (text != nullptr) m_strText.assign(text, strnlen(text, kMaxText));
}

void CExceptionExt::Delete(CExceptionExt* exception) noexcept {
    try {
        delete exception;
    } catch (...) {
    }
}

void ThrowExceptionExt(int code, const char* text, LONG value1, LONG value2) {
    throw CExceptionExt(code, text, value1, value2);
}

void ThrowExceptionExt(int code, const std::string& text, LONG value1, LONG value2) {
    // Passing c_str() means that a text with an embedded zero character ends at that character.
    throw CExceptionExt(code, text.c_str(), value1, value2);
}

std::string GetSystemErrorText(DWORD error) {
    std::string text = platform::ErrorText(error);
    // The platform names numbers it has no text for; the system would have none.
    if (text.rfind("Unknown error ", 0) == 0) return {};
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}
