// The suite's exception: a numeric code, a text for the log (at most 1023 characters) and two values.
// Thrown by value with ThrowExceptionExt and caught by reference at each boundary, which turns it
// into that boundary's result. It is not derived from std::exception: catchers name it explicitly.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CExceptionExt {
public:
    static constexpr size_t kMaxText = 1023;

    CExceptionExt() = default;
    // Filled as ThrowExceptionExt fills it, without throwing; a null text gives the empty text.
    CExceptionExt(int code, const char* text, LONG value1, LONG value2);
    virtual ~CExceptionExt() = default;

    int GetCode() const { return m_nCode; }
    const std::string& GetText() const { return m_strText; }
    LONG GetValue1() const { return m_nValue1; }
    LONG GetValue2() const { return m_nValue2; }

    // Kept for callers written for the pointer convention: deleting "none" does nothing, and an
    // exception caught by reference needs no deleting at all.
    static void Delete(CExceptionExt* exception) noexcept;

private:
    std::string m_strText;
    int m_nCode = 0;
    LONG m_nValue1 = 0;
    LONG m_nValue2 = 0;
};

// Throws a CExceptionExt with the code, at most 1023 characters of the text (none: empty text) and
// the two values. Never returns.
[[noreturn]] void ThrowExceptionExt(int code, const char* text, LONG value1 = 0, LONG value2 = 0);
[[noreturn]] void ThrowExceptionExt(int code, const std::string& text, LONG value1 = 0, LONG value2 = 0);

// The system's message text for an error number without its line end; empty when the system has
// no text for it.
std::string GetSystemErrorText(DWORD error);
