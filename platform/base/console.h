// The console of a console program: leaving it. A process that leaves its console no longer holds
// the standard input, output and error it was started with, so whoever reads that output is not
// kept waiting by a program that runs on. Creating or attaching consoles is not here.
#pragma once

#include "platform/base/win_types.h"

// Standard input, output and error lead nowhere afterwards, and the process leaves the terminal
// session it was started in (its signals no longer reach it). FALSE with the last error when
// the streams cannot be replaced.
BOOL FreeConsole();
