// The host's own log (<root>/log/syshost.log): one line per event worth keeping. The host never
// writes to the standard streams of whoever started it. The root's log is bounded as the suite's
// other log files are: once a line would take it past its size limit, syshost.log becomes
// syshost.001.log (the older generations move up by one, the oldest goes) and a new syshost.log
// begins.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/unique_fd.h"
#include "syshost/line_budget.h"

namespace syshost {

class HostLog {
public:
    static constexpr std::uintmax_t kMaxBytes = 16u << 20;
    static constexpr int kGenerations = 5;

    // A descriptor of the caller's, never rotated (the standard error; -1: nothing is written).
    explicit HostLog(int fd) : fd_(fd) {}
    // The root's log, opened by the caller (OpenHostLog): rotated at `maxBytes`, keeping
    // `generations` older files. With `standardError`, the standard error follows it to each new
    // file. An invalid `log` writes to the standard error instead, never rotated.
    HostLog(std::filesystem::path root, platform::UniqueFd log, bool standardError,
            std::uintmax_t maxBytes = kMaxBytes, int generations = kGenerations);
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A line that a user's own doing causes (a connection's end, a refused or waiting request):
    // each user's such lines together are written at most 20 at once and then one a second, the
    // number left out told with the next one, so that no user pushes the host's or another user's
    // lines out of the log, nor makes the host spend its time writing.
    void UserLine(uid_t user, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    // Writes the line (of `user`, under his budget, when not null).
    void Write(const uid_t* user, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    // Under the mutex: makes room for `bytes` more when a rotated log would pass its limit.
    void RotateIfFullLocked(std::size_t bytes);

    std::mutex mutex_;
    int fd_;
    platform::UniqueFd own_;
    std::filesystem::path root_;  // empty: never rotated
    bool standardError_ = false;
    std::uintmax_t maxBytes_ = kMaxBytes;
    int generations_ = kGenerations;
    std::unordered_map<uid_t, LineBudget> userLines_;
};

}  // namespace syshost
