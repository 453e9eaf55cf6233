/*
 * Formats printf-style lines and puts them one at a time on a single descriptor. Line and UserLine
 * both end in Write, which holds the mutex from the budget check through rotation to the output,
 * so that a line is not written while another thread swaps the file. fd_ is where lines go and
 * own_ keeps that descriptor open when the log owns it; a negative fd_ silences the log.
 */
#include "syshost/host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/client/host/syshost_launcher.h"

namespace syshost {

// fd_ is declared before own_, so it reads the descriptor before the move empties `log`; swapping
// the two members would break this. root_ in turn looks at own_, already set by then.
HostLog::HostLog(std::filesystem::path root, platform::UniqueFd log, bool standardError, std::uintmax_t maxBytes,
                 int generations)
    : fd_(log ? log.Get() : 2),
      own_(std::move(log)),
      root_(own_ ? std::move(root) : std::filesystem::path()),
      standardError_(standardError),
      maxBytes_(maxBytes),
      generations_(generations < 1 ? 1 : generations) {}

void HostLog::Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(nullptr, format, args);
    va_end(args);
}

void HostLog::UserLine(uid_t user, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(&user, format, args);
    va_end(args);
}

void HostLog::Write(const uid_t* user, const char* format, va_list args) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    std::uint64_t leftOut = 0;
    // A line left out costs no more than this look.
    if (user != nullptr && !userLines_[*user].Admit(LineBudget::Clock::now(), leftOut)) return;
    // A longer text is cut to 1023 bytes; the count of lines left out is added afterwards and so
    // survives the cut.
    char body[1024];
    if (std::vsnprintf(body, sizeof body, format, args) < 0) return;
    std::string line = body;
    if (leftOut > 0)
        line += " (" + std::to_string(leftOut) + " more lines of uid " + std::to_string(*user) + " left out before it)";
    // The time and process head is under 64 bytes.
    RotateIfFullLocked(line.size() + 64);
    WriteLogLine(fd_, line);
}

void HostLog::RotateIfFullLocked(std::size_t bytes) {
    if (root_.empty()) return;
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) + bytes <= maxBytes_) return;
    RotateHostLog(root_, generations_);
    std::string why;
    platform::UniqueFd next = OpenHostLog(root_, why);
    if (!next) {
        // The full file is the older generation now: it gets no more, and nothing else either.
        WriteLogLine(fd_, "cannot begin a new log" + (why.empty() ? std::string() : ": " + why) +
                              ": no more lines are written");
        own_.Reset();
        fd_ = -1;
        return;
    }
    if (standardError_) ::dup2(next.Get(), 2);
    own_ = std::move(next);
    fd_ = own_.Get();
}

}  // namespace syshost
