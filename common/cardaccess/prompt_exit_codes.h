// The exit codes with which the PIN prompt program ends when it shows nothing, so that the PC/SC
// service that started it can say why.
#pragma once

#include "platform/base/win_types.h"

// No desktop could be reached from the program's session (no display named, or its server refused).
inline constexpr DWORD kPromptExitNoDesktop = 3;
// The program does not run as the user at the machine's screen.
inline constexpr DWORD kPromptExitNotConsoleUser = 4;
