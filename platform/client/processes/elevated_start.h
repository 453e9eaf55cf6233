// Starting a program with the machine administrator's rights, as the shell's "runas" verb does once
// the user consents. This platform has no consent prompt of its own, so a start is made only by a
// starter installed for the purpose (tests install one); without one it is refused as a declined
// prompt would be. Deciding whether a process needs elevation is the caller's business.
#pragma once

#include <functional>
#include <string>

#include "platform/base/win_types.h"

namespace platform {

// Starts the program with the command line (the arguments as one text); true when it started.
using ElevatedStarter = std::function<bool(const std::string& program, const std::string& commandLine)>;

// Installs the starter for the whole process; an empty one removes it.
void SetElevatedStarter(ElevatedStarter starter);

// TRUE when the elevated program started; FALSE with ERROR_CANCELLED when no starter is installed
// or the starter did not start it.
BOOL StartElevated(const std::string& program, const std::string& commandLine);

}  // namespace platform
