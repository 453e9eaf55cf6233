// The host's own log (<root>/log/syshost.log): one line per event worth keeping. The host never
// writes to the standard streams of whoever started it.
#pragma once

#include <cstdarg>

namespace syshost {

class HostLog {
public:
    explicit HostLog(int fd) : fd_(fd) {}
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    int fd_;
};

}  // namespace syshost
