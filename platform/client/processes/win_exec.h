// Starting a program from one command line, as WinExec does: the line is split into an argument
// vector by the usual rules (blanks separate, double quotes group, a backslash escapes a quote)
// and the program is started with it, never through a shell. Not a way to wait for it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

inline constexpr UINT SW_HIDE = 0;
inline constexpr UINT SW_SHOWNORMAL = 1;

// 33 when the program started; 2 when it was not found (or the line names none), 5 when access was
// refused, 11 when it is no program. The window state is of no use here.
UINT WinExec(const char* commandLine, UINT showCommand);

namespace platform {

// The argument vector of a command line: blanks separate arguments, double quotes group blanks
// into one, 2n backslashes before a quote stand for n and the quote groups, 2n + 1 for n and a
// literal quote; other backslashes are kept.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace platform
