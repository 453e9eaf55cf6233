// The process's one way to the loudspeaker: plays a PCM sound on the default ALSA output, paced in
// real time and bounded by the sound's own length, and says once per process why there is no output
// when the device cannot be opened. Not a mixer, no file reading (see play_sound.h).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/base/wave_file.h"

namespace platform {

// The default output, opened for one sound's format. Opening never blocks: an output that cannot be
// had at once (none, or held by another program) is no output.
class SoundOutput {
public:
    // Null when there is no output for the sound; the reason is told (below).
    static std::unique_ptr<SoundOutput> Open(const WaveSound& sound);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Plays the whole sound unless `stop` is requested first; false when it was stopped or the output
    // failed. A stuck output is given up after the sound's length plus a second.
    bool Play(const WaveSound& sound, std::stop_token stop = {});

private:
    struct Pcm;
    explicit SoundOutput(Pcm* pcm) : m_pcm(pcm) {}
    Pcm* m_pcm;
};

// Where the sound output's own messages ("no audio output: <reason>") go; standard error unless a
// sink is installed. An empty sink restores that. Returns the former sink. The loss of the output is
// told once, and again only after the output has worked in between.
using SoundMessageSink = std::function<void(const std::string& message)>;
SoundMessageSink SetSoundMessageSink(SoundMessageSink sink);

}  // namespace platform
