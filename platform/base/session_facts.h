// Facts about the session this process runs in, as a program sees them: its name, the remote
// client's name, and whether it is a remote session. The environment of the process tells them,
// as SESSIONNAME and CLIENTNAME do on Windows; a process without SESSIONNAME runs at the console.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace platform {

// $SESSIONNAME, or "Console" when it is not set.
std::string SessionName();
// $CLIENTNAME, or empty.
std::string ClientName();
// True when the session is not the console ("RDP-Tcp#5", "ICA-tcp#1", ...): what
// GetSystemMetrics(SM_REMOTESESSION) answers.
bool IsRemoteSession();

// The id of the console session (the interactive user's session on the machine's own screen).
DWORD ConsoleSessionId();
// The session id of this process: $KAVIRA_SESSION_ID when it holds a number (set by whoever starts a
// process into another session), else the console session. Named kernel objects use it for "Local\".
DWORD CurrentSessionId();

}  // namespace platform
