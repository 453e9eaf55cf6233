// Small helpers for the reader objects' log lines: one line to a debug channel that may be absent,
// bytes as "%02X " text, the header's platform line. What may not be logged (PIN data) is decided in pin_mask.h.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CDebugOutput;

// Whether the channel writes anywhere: not without one, nor with one that drops everything (logging
// off), where the lines need not even be formatted.
bool Logs(CDebugOutput* channel);
// Writes the text and a line end; nothing without a channel.
void LogLine(CDebugOutput* channel, const std::string& text);
// Every byte as two upper-case hex digits and a blank.
std::string HexBytes(const BYTE* bytes, DWORD count);
// "%08X".
std::string Hex8(DWORD value);
// The header's platform line for a Windows kind (common/system/os_type_info.h), "Plattform: <...>";
// `otherSystem` names any kind past Vista.
std::string PlatformLine(DWORD kind, const char* otherSystem);
