// The program file of a running process, as the process-status functions would report it.
// Only the image file; process lists and process control belong to the client API.
#pragma once

#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace platform {

// The full path of the process's program file: in Windows form when it lies inside the root,
// else the Linux path. Nothing, with the Win32 error in `error`, when no process has that id
// (ERROR_INVALID_PARAMETER, as opening an unknown process gives) or its file cannot be read
// (ERROR_ACCESS_DENIED).
std::optional<std::string> ProcessImagePath(DWORD processId, DWORD& error);

}  // namespace platform
