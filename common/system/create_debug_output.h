// The choice of a debug channel from the registry: logging is off unless the DWORD Protocol under
// the given HKLM key says 1 (the outside monitor), 2 (rotating log files) or 3 (one log file).
#pragma once

#include <memory>
#include <string>

#include "common/system/debug_output.h"

// Folder of the log files when ProtocolDir is not set.
inline constexpr const char* kDefaultProtocolDir = "C:\\Windows\\Temp";

// A new channel for `channelName` as the key's Protocol, LastFiles (default 5) and ProtocolDir
// ask; a channel without output when logging is off. Never throws and never returns null.
std::unique_ptr<CDebugOutput> CreateDebugOutput(const std::string& keyPath, const std::string& channelName);
