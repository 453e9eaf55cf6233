// What every logging call of the library shares: the caller's callback set for the call's length
// (level 1 from its start, no callback after its end, whichever way it ends), a line with its line
// feed, and the error numbers in 8 hex digits. Not the log object itself (debug_output_util.h).
#pragma once

#include <string>

#include "devplug/debug_output_util.h"
#include "platform/base/win_types.h"

namespace devplug {

class CCallLog {
public:
    explicit CCallLog(DevplugLogCallback callback);
    ~CCallLog();
    CCallLog(const CCallLog&) = delete;
    CCallLog& operator=(const CCallLog&) = delete;
    CDebugOutputUtil& Log() { return log_; }

private:
    CDebugOutputUtil& log_;
};

// The text and a line feed, as two fragments.
void Line(const std::string& text);
// An error line: the level drops to 0 first, and stays there for the rest of the call.
void ErrorLine(const std::string& text);
std::string Hex8(DWORD value);

}  // namespace devplug
