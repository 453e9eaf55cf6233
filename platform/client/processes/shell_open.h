// Opening a web address or document as the shell's "open" verb does: the desktop's opener runs
// with the target as its one argument, started with an argument vector, never through a command
// shell. Tests install a launcher that takes the argument vector in place of a real start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform {

// The desktop's opener, which hands the target to the user's browser or viewer.
inline constexpr const char* kDesktopOpener = "/usr/bin/xdg-open";

// Runs a program from its argument vector (argv[0] the program); true when it opened the target.
using ShellLauncher = std::function<bool(const std::vector<std::string>& argv)>;
// Installs the launcher for the whole process; an empty one restores the real start. Returns the
// former one.
ShellLauncher SetShellLauncher(ShellLauncher launcher);

// TRUE when the opener opened the target (or still runs after a few seconds, as one that runs a
// viewer itself). FALSE with ERROR_INVALID_PARAMETER for an empty target or one that begins with "-"
// (the opener would read it as an option), ERROR_FILE_NOT_FOUND when the opener could not be started
// or ended with a failure (no program opens the target, the target does not exist).
BOOL ShellOpen(const std::string& target);

}  // namespace platform
