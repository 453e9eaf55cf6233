// IsSameSigner: a program may be started by the service only when the same signer as the service's
// own program signed it (its detached signature checked against the machine's trust anchor).
#pragma once

#include <string>

#include "common/system/debug_output.h"
#include "platform/base/win_types.h"

// The service's own program: this process's file, unless a test named another.
std::string ServiceProgramPath();
void SetServiceProgramPath(const std::string& path);

// TRUE when both files have a signer identity and the identities are equal. `programFd` >= 0: the
// program's bytes are read from that descriptor (the file that will be started). The reason of a
// failure (the codes 10950 to 10954) goes to `debug` when given.
BOOL IsSameSigner(const std::string& programPath, CDebugOutput* debug = nullptr, int programFd = -1);
