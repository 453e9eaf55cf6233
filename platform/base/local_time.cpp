/*
 * Breaks a point of time into the fields of a SYSTEMTIME in the machine's time zone; GetLocalTime
 * hands it the injectable clock's current time.
 */
#include "platform/base/local_time.h"

#include <ctime>

#include "platform/base/clock.h"

namespace platform {

SYSTEMTIME ToLocalTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds towards the past, so the rest left for wMilliseconds stays within 0 to 999 even
    // before 1970: -1.5 s gives -2 s and 500 ms.
    const auto seconds = floor<std::chrono::seconds>(when);
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    SYSTEMTIME result{};
    result.wYear = static_cast<WORD>(local.tm_year + 1900);
    result.wMonth = static_cast<WORD>(local.tm_mon + 1);
    result.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    result.wDay = static_cast<WORD>(local.tm_mday);
    result.wHour = static_cast<WORD>(local.tm_hour);
    result.wMinute = static_cast<WORD>(local.tm_min);
    result.wSecond = static_cast<WORD>(local.tm_sec);
    result.wMilliseconds = static_cast<WORD>(duration_cast<milliseconds>(when - seconds).count());
    return result;
}

}  // namespace platform

void GetLocalTime(SYSTEMTIME* time) {
    if (time != nullptr) *time = platform::ToLocalTime(platform::GetClock().Now());
}
