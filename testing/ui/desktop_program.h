// A program of a virtual desktop (its X server, its window manager) run by a test in a process of its
// own, ended (and collected) with the object; and whether such a program is installed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_wait.h"

namespace testing_support {

inline bool Installed(const char* program) {
    const std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Whether a desktop tool that is not installed fails the test rather than skipping it: so under
// KAVIRA_REQUIRE_DESKTOP=1, which `./run test` sets (scripts/deps.sh installs the tools there); a test
// run by hand on a machine without them is skipped.
inline bool DesktopToolsRequired() {
    const char* value = std::getenv("KAVIRA_REQUIRE_DESKTOP");
    return value != nullptr && std::string(value) == "1";
}

class DesktopProgram {
public:
    // Its standard output goes to `outFd` (else /dev/null), its errors to /dev/null.
    explicit DesktopProgram(std::vector<std::string> argv, int outFd = -1) : name_(argv.front()) {
        // Made before the fork: the child of a process with threads may only make async-signal-safe calls.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (outFd >= 0) ::dup2(outFd, 1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 2);
        if (outFd < 0) ::dup2(devNull, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ~DesktopProgram() {
        if (pid_ > 0) StopChild(pid_, name_);
    }
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

private:
    std::string name_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
