#include "syshost/host_log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace syshost {

void HostLog::Line(const char* format, ...) {
    if (fd_ < 0) return;
    char line[1024];
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    int used = static_cast<int>(std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local));
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), ".%03ld [%d] ",
                          static_cast<long>(now.tv_usec / 1000), static_cast<int>(::getpid()));
    va_list args;
    va_start(args, format);
    int body = std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, args);
    va_end(args);
    if (body > 0) used += std::min(body, static_cast<int>(sizeof line) - used - 2);
    line[used++] = '\n';
    ssize_t ignored = ::write(fd_, line, static_cast<size_t>(used));
    (void)ignored;
}

}  // namespace syshost
