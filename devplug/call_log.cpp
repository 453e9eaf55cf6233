/*
 * Ties a caller's callback and the starting level to the lifetime of one CCallLog, and formats the
 * lines and error numbers that calls write to the log.
 */
#include "devplug/call_log.h"

#include <cstdio>

namespace devplug {

CCallLog::CCallLog(DevplugLogCallback callback) : log_(DevplugLog()) {
    log_.SetCallback(callback);
    log_.SetLevel(1);
}

CCallLog::~CCallLog() { log_.ClearCallback(); }

void Line(const std::string& text) { DevplugLog().WriteText(text + "\n"); }

void ErrorLine(const std::string& text) {
    DevplugLog().SetLevel(0);
    Line(text);
}

std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace devplug
