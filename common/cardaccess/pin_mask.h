// Which command bytes a log may not show: the bodies of VERIFY, CHANGE REFERENCE DATA, RESET RETRY
// COUNTER and the terminal's PERFORM and MODIFY VERIFICATION carry PINs or PIN-entry data. Every log
// line of the reader library and of the service that shows command bytes goes through here.
#pragma once

#include <string>

#include "platform/base/win_types.h"

// True when the command's bytes from offset 5 on are PIN data.
bool CarriesPinData(const BYTE* command, DWORD length);
// The command as "%02X " text, with "** " for every masked byte.
std::string MaskedCommandHex(const BYTE* command, DWORD length);
// The first byte from which the command is masked (its length when nothing is).
DWORD MaskedFrom(const BYTE* command, DWORD length);
