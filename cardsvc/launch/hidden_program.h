// Programs the service starts hidden: the start itself (never through a shell) and the devcon command
// that restarts the USB root hubs, which both the service frame and the CT-API manager start.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

// The devcon command that restarts the USB root hubs, as an argument vector: the installation
// folder is one argument whatever blanks it holds.
std::vector<std::string> ResetUsbHubsCommand(const std::string& installDir, std::string& program);

// Starts the program hidden, never through a shell; WinExec's answers (33 started, 2 or 5 not).
UINT SpawnHidden(const std::string& program, const std::vector<std::string>& argv);
