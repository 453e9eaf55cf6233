// The running processes as the kernel's process file system tells them: their ids, their program
// names and the files mapped into each (its loaded modules). Reading only; opening and ending a
// process is the client API's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform {

// The ids of the running processes, ascending.
std::vector<DWORD> RunningProcessIds();

// The program's file name without its folder and without an ".exe" ending (the name the process
// list shows); the kernel's short command name when the program file cannot be read. Empty when no
// process has that id.
std::string ProcessProgramName(DWORD processId);

// The files mapped into the process (its program, libraries and mapped data files), each once, in
// Windows form when they lie inside the root, else as Linux paths. Nothing, with the Win32 error in
// `error`, when no process has that id (ERROR_INVALID_PARAMETER) or its maps cannot be read
// (ERROR_ACCESS_DENIED: another user's process).
std::optional<std::vector<std::string>> ProcessMappedFiles(DWORD processId, DWORD& error);

}  // namespace platform
