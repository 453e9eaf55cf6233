// Processes as handles: open a running process by id to ask whether it still runs and for its exit
// code, wait for it, end it; and start a program with an argument vector (never through a shell).
// Process lists and sessions of the console user are not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/client/objects/access_rights.h"

inline constexpr DWORD STILL_ACTIVE = 259;

// ERROR_INVALID_PARAMETER when no process has that id.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// STILL_ACTIVE while it runs; its exit status once it ended (128 + the signal when a signal ended it,
// the given code when TerminateProcess of this process ended it).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
// The pseudo handle that stands for the calling process.
HANDLE GetCurrentProcess();
// Whether the process is a 32-bit program under a 64-bit system's emulation: never here.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

namespace platform {

// The effective user of a running process as the kernel knows it; false when no process has that
// id. Who holds a shared resource is judged by this, never by what the process says of itself.
bool GetProcessUserId(DWORD processId, std::uint32_t& userId);

// The ids of the processes that run in the current root: those connected to its system host, each
// id as the kernel vouches for it (never what a process says of itself). A caller sees all of them
// when it is the host's own user, root or a privileged user of the root, else only its user's own.
// Nothing when the host cannot be reached.
std::optional<std::vector<DWORD>> ProcessesOfCurrentRoot();

struct SpawnOptions {
    // Empty: the caller's current folder.
    std::string workingFolder;
    // NAME=VALUE entries added to (or replacing in) the caller's environment.
    std::vector<std::string> environment;
    // Standard streams on /dev/null instead of the caller's.
    bool detachStdio = false;
    // A session of its own (no controlling terminal of the caller).
    bool newSession = false;
    // The environment is `environment` alone, nothing of the caller's.
    bool cleanEnvironment = false;
    // >= 0: the program is the file open at this descriptor (the one a caller checked), `program`
    // only names it; a file replaced at its path meanwhile is not the one started.
    int programFd = -1;
    // Set: the program runs as this user, with the user's own group and supplementary groups (the
    // caller must be root for another user: else ERROR_ACCESS_DENIED).
    std::optional<std::uint32_t> userId;
};

// Starts `program` (a Linux path, or a Windows path inside the root; "x.exe" also finds "x") with
// `argv` as its argument vector (argv[0] included; empty: the program's path alone). Returns a
// process handle, or NULL with ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT.
HANDLE SpawnProcess(const std::string& program, const std::vector<std::string>& argv, DWORD* processId,
                    const SpawnOptions& options = {});

}  // namespace platform
