// Commands the bridge's tests run through kvpcscd: to their end (bounded), or in the background
// while the test looks at the processes (pcscd, the root's host) and their CPU time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pcscbridge::testing {

struct CommandResult {
    int code = -1;
    std::string output;  // standard output and error together
};

// Runs a command (bounded, killed at the bound) with `input` on its standard input; `environment`
// is added to the test's own.
CommandResult RunCommand(const std::vector<std::string>& command, const std::string& input = {},
                         std::chrono::seconds bound = std::chrono::seconds(120),
                         const std::vector<std::string>& environment = {});

// A command in a process group of its own, its output to `log`; ended (SIGTERM to the group, then
// SIGKILL at a bound) and collected by Stop or at the latest by the destructor.
class BackgroundCommand {
public:
    BackgroundCommand(const std::vector<std::string>& command, const std::string& log);
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;
    pid_t Pid() const { return pid_; }
    // The exit status as waitpid gives it (-1: not started).
    int Stop(std::chrono::seconds bound = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The first child of `parent` whose program name is `name` (0: none).
pid_t ChildNamed(pid_t parent, const std::string& name);
// The CPU time a process has used so far (user and system, all its threads); negative when it is gone.
std::chrono::milliseconds CpuTime(pid_t pid);

}  // namespace pcscbridge::testing
