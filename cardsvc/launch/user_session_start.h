// Programs the service starts on the interactive user's screen: GetUiDesktop names the desktop, and
// the start runs the program as the console user (never as the service's own user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

// "winsta0\Winlogon" while nobody is logged in at the console (the logon screen), else
// "winsta0\Default".
std::string GetUiDesktop(CDebugOutput* debug = nullptr);

// Why a window started from here for the console user cannot be shown, empty when nothing speaks
// against it: nobody is logged in at the screen (no active logind session on seat0, no
// "console_uid" file in the root), or no display is named in the environment this process (started
// by the root's system host, with the host's environment) runs in.
std::string ScreenUnreachableReason();

// Starts `argv` (argv[0] the program's path) as the console user, in a session of its own, with
// that user's environment; `programFd` >= 0 starts the file open there. Does not wait. FALSE when
// nobody is at the console or the start failed; `prefix` leads every log line.
BOOL StartInConsoleUserSession(const std::vector<std::string>& argv, int programFd, const std::string& prefix,
                               CDebugOutput& debug);

// The console user a start is for; none (nobody at the console) after logging "## WTSQueryUserToken
// Error" with its error.
std::optional<std::uint32_t> ConsoleUserForStart(const std::string& prefix, CDebugOutput& debug);
// The start itself as `user` (refused unless this process runs as root or as that user). With
// `process`, the caller gets the process handle (to close) and its id instead of it being closed.
BOOL StartAsConsoleUser(const std::vector<std::string>& argv, int programFd, std::uint32_t user,
                        const std::string& prefix, CDebugOutput& debug, HANDLE* process = nullptr,
                        DWORD* processId = nullptr);
