// The local time of the injectable clock as Win32's SYSTEMTIME record, for texts that show the
// time of day (log line heads, reports). Time zones come from the machine.
#pragma once

#include <chrono>

#include "platform/base/win_types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The clock's current local time.
void GetLocalTime(SYSTEMTIME* time);

namespace platform {
// A point of time as local time.
SYSTEMTIME ToLocalTime(std::chrono::system_clock::time_point when);
}  // namespace platform
