// Where a reader's PIN prompt last stood: `DisplayPinPos<reader id>` = (left << 16) | top. Each user
// keeps their own (HKCU); a machine-wide value an administrator set serves as the default.
#pragma once

#include "platform/base/win_types.h"

// The saved position, or 0xFFFFFFFF when none is saved.
DWORD LoadPromptWindowPos(int readerId);
// FALSE when the value could not be written.
BOOL SavePromptWindowPos(int readerId, int left, int top);
