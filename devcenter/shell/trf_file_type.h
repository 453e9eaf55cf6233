// The shell's file type of transfer files (".vrnx"): opening one installs it with "/TRF", its Info
// verb shows its properties with "/TRFPROP". Written under HKEY_CLASSES_ROOT (machine-wide: only a
// privileged user's writes take; failures are ignored).
#pragma once

#include "platform/base/win_types.h"

// Unless forced, nothing is written when ".vrnx" already holds a value or a key.
void RegisterTransferFileType(BOOL force);
