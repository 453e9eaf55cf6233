// PlaySoundA: plays a wave file, named by its Windows path, on the process's sound output, either
// waiting for its end or on a thread of the process's own. The process plays one such sound at a
// time: each new sound (and a Beep without tone sink) cuts the asynchronous one still playing. Sounds
// by alias, from resources or in a loop are not here.
#pragma once

#include "platform/base/library.h"
#include "platform/base/wave_file.h"
#include "platform/base/win_types.h"

inline constexpr DWORD SND_SYNC = 0x0000;
inline constexpr DWORD SND_ASYNC = 0x0001;
inline constexpr DWORD SND_NODEFAULT = 0x0002;
inline constexpr DWORD SND_FILENAME = 0x00020000;

// With SND_FILENAME: TRUE once the sound has played (SND_SYNC) or has started (SND_ASYNC); FALSE with
// ERROR_FILE_NOT_FOUND for a file that cannot be read, ERROR_INVALID_DATA for one that is no PCM wave
// file, ERROR_NOT_READY when there is no sound output (at once: nothing waits for one). A null sound
// stops the asynchronous sound and gives TRUE. Without SND_FILENAME: FALSE, ERROR_NOT_SUPPORTED.
BOOL PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags);

namespace platform {

// Plays a sound made in memory the same way (Beep's tone, for one).
BOOL PlayWave(WaveSound sound, bool wait);

}  // namespace platform
