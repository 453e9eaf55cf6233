/*
 * Writes debug lines only to a channel that is neither null nor a CDebugOutputDummy, and formats
 * bytes and numbers as upper-case hexadecimal text.
 */
#include "rdrlink32/rdr_log.h"

#include <cstdio>

#include "common/system/debug_output.h"

bool Logs(CDebugOutput* channel) {
    return channel != nullptr && dynamic_cast<CDebugOutputDummy*>(channel) == nullptr;
}

void LogLine(CDebugOutput* channel, const std::string& text) {
    if (Logs(channel)) channel->Write(text.c_str(), TRUE);
}

// Bytes 0x90 0x00 give "90 00 ", trailing space included; a null pointer gives empty text.
std::string HexBytes(const BYTE* bytes, DWORD count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr) return text;
    text.reserve(count * 3);
    for (DWORD i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
        text += ' ';
    }
    return text;
}

std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}
