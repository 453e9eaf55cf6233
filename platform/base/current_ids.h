// The ids of the calling process and thread, as Win32 hands them out (GetCurrentProcessId,
// GetCurrentThreadId): the Linux process id and thread id. Both are asked of the system once and
// kept (each system call costs about a microsecond on a virtual machine, and the device and wait
// paths ask for them on every call); a forked child forgets the parent's values.
#pragma once

#include <sys/types.h>

#include "platform/base/win_types.h"

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

namespace platform {

pid_t CurrentPid();
pid_t CurrentTid();

}  // namespace platform
