// The ids of the calling process and thread, as Win32 hands them out (GetCurrentProcessId,
// GetCurrentThreadId): the Linux process id and thread id.
#pragma once

#include "platform/base/win_types.h"

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
