// Beep: a tone of a frequency and length, played to its end before the call returns. A tone sink
// installed for the process takes it (tests record tones there); without one it is generated and
// played on the process's sound output (play_sound.h), cutting an asynchronous sound.
#pragma once

#include <functional>

#include "platform/base/win_types.h"

// FALSE with ERROR_INVALID_PARAMETER for a frequency outside 37 to 32767 Hz; FALSE with
// ERROR_NOT_READY, at once, when there is no sink and no sound output; TRUE otherwise. A generated
// tone lasts 10 s at most.
BOOL Beep(DWORD frequency, DWORD duration);

namespace platform {

using ToneSink = std::function<void(DWORD frequency, DWORD duration)>;
// Installs the sink for the whole process; an empty one removes it. Returns the former one.
ToneSink SetToneSink(ToneSink sink);

}  // namespace platform
