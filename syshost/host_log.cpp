#include "syshost/host_log.h"

#include <cstdio>

#include "platform/client/host/syshost_launcher.h"

namespace syshost {

void HostLog::Line(const char* format, ...) {
    if (fd_ < 0) return;
    char body[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    if (length < 0) return;
    WriteLogLine(fd_, body);
}

}  // namespace syshost
