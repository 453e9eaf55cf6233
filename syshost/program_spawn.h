// Starting a program of the root from the host: a Windows command line's program found in the
// root ("x.exe" may be the program "x"), %SystemRoot% and its kin expanded, and the process
// spawned with its standard streams on /dev/null and SIGPIPE at its default; and the threads that
// wait for the processes the host started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "syshost/host.h"

namespace syshost {

std::string ExpandWindowsVariables(const std::string& text);
// The program file of a command line's program: a Linux path as it is, a Windows path in the root.
std::optional<std::filesystem::path> ProgramFile(const std::string& program);
// 0 with `pid` set, or the Win32 error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED). A program is
// started only from a file and folders of the root's owner (or root) that nobody else may write
// (platform::OpenRootProgramFile); one refused fails with ERROR_ACCESS_DENIED and `refused` says why.
std::uint32_t SpawnProgram(const std::filesystem::path& program, std::vector<std::string> argv,
                           std::vector<std::string> environment, pid_t& pid, std::string& refused);

// One thread per started process waits for its end; `ended` then runs on the host's loop with the
// wait status. At the end every process still running is killed and waited for, and nothing more
// is posted.
class ProcessReapers {
public:
    ProcessReapers() = default;
    ~ProcessReapers() { KillAll(); }
    ProcessReapers(const ProcessReapers&) = delete;
    ProcessReapers& operator=(const ProcessReapers&) = delete;

    void Watch(Host& host, pid_t pid, std::function<void(int waitStatus)> ended);
    void KillAll();

private:
    void Join(pid_t pid);

    std::mutex mutex_;
    std::map<pid_t, std::thread> threads_;
    std::set<pid_t> live_;  // started and not yet reaped
    bool stopping_ = false;
};

}  // namespace syshost
