/*
 * Formats texts and numbers and sends them through the virtual Write, so a subclass redirects
 * output by overriding Write or just Flush. The base Write collects text in pending_ and calls
 * Flush while still holding lock_. That mutex is not recursive: a Flush override must not write to
 * its own channel.
 */
#include "common/system/debug_output.h"

#include <cstdio>
#include <cstring>

CDebugOutput::CDebugOutput() = default;

void CDebugOutput::Write(const char* text, BOOL newline) {
    if (text == nullptr || !enabled_) return;
    std::lock_guard guard(lock_);
    if (std::strcmp(text, "<CLEAR>") == 0) {
        pending_.clear();
    } else {
        pending_ += text;
        if (newline) pending_ += "\n";
    }
    // Set for "<CLEAR>" too, and whatever Flush returns.
    hasOutput_ = TRUE;
    Flush(pending_);
}

BOOL CDebugOutput::Flush(std::string& pending) {
    // Without clearing, the next Flush would get the old text again in front of the new.
    pending.clear();
    return TRUE;
}

BOOL CDebugOutput::Close() { return TRUE; }

CDebugOutput& CDebugOutput::WriteText(const char* text) {
    try {
        Write(text, FALSE);
    } catch (...) {
        // A log text is never worth the caller's operation.
    }
    return *this;
}

CDebugOutput& CDebugOutput::WriteDec(int value) { return FormatDec(value, FALSE); }

CDebugOutput& CDebugOutput::WriteHexByte(BYTE value) { return FormatHex(value, 2, FALSE); }

CDebugOutput& CDebugOutput::WriteHexDword(DWORD value) { return FormatHex(value, 8, FALSE); }

CDebugOutput& CDebugOutput::FormatDec(int value, BOOL newline) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    try {
        Write(text, newline);
    } catch (...) {
    }
    return *this;
}

// The digits are a minimum width: 0xBEEF with 6 builds "%06X" and gives "00BEEF", while 0x1234
// with 2 stays "1234".
CDebugOutput& CDebugOutput::FormatHex(DWORD value, int digits, BOOL newline) {
    if (digits < 0) digits = 0;
    if (digits > 8) digits = 8;
    char format[16];
    std::snprintf(format, sizeof format, "%%0%dX", digits);
    char text[16];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    try {
        Write(text, newline);
    } catch (...) {
    }
    return *this;
}
