// Where a process's program file lies, and the shell's special folders. Plain functions of the
// common runtime; process lists and process control are not here.
#pragma once

#include <string>

#include "platform/base/special_folder.h"
#include "platform/base/win_types.h"

// Pseudo folder number: the user's quick-launch folder below the application-data folder.
inline constexpr int CSIDL_QUICKLAUNCH = 0xF000;

// The full path of the program file of the process in `buffer` (at most size characters with the
// terminator, cut when longer); its length, or 0 with the last error: ERROR_INVALID_PARAMETER
// for no buffer or size 0, the system's error when the process cannot be found or read.
DWORD GetProcessExePath(DWORD processId, char* buffer, DWORD size);

// The path (at most 260 characters) of the special folder with that CSIDL number, or
// CSIDL_QUICKLAUNCH; empty when the folder has no path.
std::string GetSpecialFolderPath(int folder);
