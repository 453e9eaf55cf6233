// Beep: a short tone of a frequency and length, as the system's code asks for one after a click.
// This platform has no tone device of its own: the tone goes to a sink installed for the process
// (tests record it there); without a sink it is not played. Not a player for sound files.
#pragma once

#include <functional>

#include "platform/base/win_types.h"

// FALSE with ERROR_INVALID_PARAMETER for a frequency outside 37 to 32767 Hz; TRUE otherwise,
// whether or not a sink played it.
BOOL Beep(DWORD frequency, DWORD duration);

namespace platform {

using ToneSink = std::function<void(DWORD frequency, DWORD duration)>;
// Installs the sink for the whole process; an empty one removes it. Returns the former one.
ToneSink SetToneSink(ToneSink sink);

}  // namespace platform
