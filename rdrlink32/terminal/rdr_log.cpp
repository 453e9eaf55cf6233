/*
 * Formats values as log text and passes lines to a debug channel, which may be null or a dummy.
 */
#include "rdrlink32/terminal/rdr_log.h"

#include "common/system/os_type_info.h"

#include <cstdio>

#include "common/system/debug_output.h"

// The dummy channel is told apart by its runtime type, so a class derived from it counts as not
// logging too.
bool Logs(CDebugOutput* channel) {
    return channel != nullptr && dynamic_cast<CDebugOutputDummy*>(channel) == nullptr;
}

void LogLine(CDebugOutput* channel, const std::string& text) {
    if (Logs(channel)) channel->Write(text.c_str(), TRUE);
}

std::string HexBytes(const BYTE* bytes, DWORD count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr) return text;
    text.reserve(count * 3);
    for (DWORD i = 0; i < count; ++i) {
        // High nibble first: 0x2C becomes 2, C and a blank, the three characters per byte that
        // were reserved.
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

std::string PlatformLine(DWORD kind, const char* otherSystem) {
    // Kinds without a case keep this name, so otherSystem must not be null for them.
    const char* name = otherSystem;
    switch (kind) {
        case OS_WIN95: name = "Windows 95"; break;
        case OS_WIN98: name = "Windows 98"; break;
        case OS_WINNT4: name = "Windows NT"; break;
        case OS_WIN2000: name = "Windows 2000"; break;
        case OS_WINXP: name = "Windows XP"; break;
        case OS_WIN2003: name = "Windows 2003"; break;
        case OS_WINVISTA: name = "Windows Vista"; break;
        default: break;
    }
    return std::string("Plattform: <") + name + ">";
}
