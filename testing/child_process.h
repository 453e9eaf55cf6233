// A helper program that a test starts, with the test's environment (its root included): waited for
// with a time-out, and killed and collected when the test ends in any way, so that no test leaves a
// process behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace testing_support {

class ChildProcess {
public:
    // Starts `program` (a name in the test program's own folder, or a path) with the arguments.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return handle_ != nullptr; }
    DWORD Pid() const { return pid_; }
    HANDLE Handle() const { return handle_; }
    // The exit code, or STILL_ACTIVE (259) when it still runs after `timeoutMs`.
    DWORD Wait(DWORD timeoutMs = 20000);
    void Kill();

    // The folder of the running test program.
    static std::filesystem::path OwnFolder();

private:
    HANDLE handle_ = nullptr;
    DWORD pid_ = 0;
};

// A program run to its end: how it ended and what it wrote on each stream.
struct ProgramRun {
    int exitCode = -1;  // -1: it ended by a signal (or did not start)
    std::string out;
    std::string err;
};
// Runs `program` (named as for ChildProcess) with the arguments to its end, within kChildBound
// (child_wait.h), its input from /dev/null, its standard output and error output read back.
ProgramRun RunForOutput(const std::string& program, const std::vector<std::string>& arguments);

// Processes the test did not start itself (a host, a service): the first running process whose
// program is that file (0: none), and whether a process has ended (a zombie has) within the bound.
std::uint32_t ProcessOfProgram(const std::filesystem::path& program);
bool ProcessEndsWithin(std::uint32_t pid, std::chrono::milliseconds limit);
// Whether the process is gone within the bound, reaped by its parent (a zombie is not gone).
bool ProcessReapedWithin(std::uint32_t pid, std::chrono::milliseconds limit);
// The children of `parent` that ended and wait to be reaped (zombies).
std::vector<std::uint32_t> ZombieChildrenOf(std::uint32_t parent);

}  // namespace testing_support
