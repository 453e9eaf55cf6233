#include "platform/base/sound_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/clock.h"

namespace platform {
namespace {

// How far the writer may run ahead of the clock, and how long a stuck output is waited for beyond
// the sound's own length.
constexpr std::uint64_t kLeadMs = 60;
constexpr std::uint64_t kStuckBoundMs = 1000;
constexpr unsigned kLatencyUs = 100000;

struct Messages {
    std::mutex mutex;
    SoundMessageSink sink;
    bool toldNoOutput = false;
};
Messages& TheMessages() {
    static Messages* messages = new Messages();
    return *messages;
}

void TellNoOutput(const std::string& reason) {
    SoundMessageSink sink;
    {
        std::lock_guard lock(TheMessages().mutex);
        if (std::exchange(TheMessages().toldNoOutput, true)) return;
        sink = TheMessages().sink;
    }
    const std::string message = "no audio output: " + reason;
    if (sink)
        sink(message);
    else
        std::fprintf(stderr, "%s\n", message.c_str());
}

snd_pcm_format_t FormatOf(const WaveSound& sound) {
    switch (sound.bitsPerSample) {
        case 8:
            return SND_PCM_FORMAT_U8;
        case 16:
            return SND_PCM_FORMAT_S16_LE;
        case 24:
            return SND_PCM_FORMAT_S24_3LE;
        default:
            return SND_PCM_FORMAT_S32_LE;
    }
}

}  // namespace

struct SoundOutput::Pcm {
    snd_pcm_t* handle;
};

std::unique_ptr<SoundOutput> SoundOutput::Open(const WaveSound& sound) {
    snd_pcm_t* pcm = nullptr;
    int error = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error >= 0) {
        error = snd_pcm_set_params(pcm, FormatOf(sound), SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels,
                                   sound.samplesPerSec, 1, kLatencyUs);
        if (error < 0) snd_pcm_close(pcm);
    }
    if (error < 0) {
        TellNoOutput(snd_strerror(error));
        return nullptr;
    }
    {
        // The output is back: its next loss is told again.
        std::lock_guard lock(TheMessages().mutex);
        TheMessages().toldNoOutput = false;
    }
    return std::unique_ptr<SoundOutput>(new SoundOutput(new Pcm{pcm}));
}

SoundOutput::~SoundOutput() {
    snd_pcm_close(m_pcm->handle);
    delete m_pcm;
}

bool SoundOutput::Play(const WaveSound& sound, std::stop_token stop) {
    snd_pcm_t* pcm = m_pcm->handle;
    Clock& clock = GetClock();
    const std::uint64_t start = clock.SteadyMs();
    const std::uint64_t deadline = start + sound.LengthMs() + kStuckBoundMs;
    const std::size_t frameBytes = sound.BytesPerFrame();
    const std::size_t total = sound.FrameCount();
    const std::size_t chunk = std::max<std::size_t>(sound.samplesPerSec / 100, 1);  // 10 ms
    std::size_t written = 0;
    while (written < total && !stop.stop_requested()) {
        const std::uint64_t now = clock.SteadyMs();
        if (now > deadline) break;
        // Keep no further ahead of the clock than a real output lets a writer run: an output that
        // swallows everything at once (a file, no device) plays no faster than one that sounds, and
        // a cut comes within a few milliseconds of the sound's own time.
        const std::uint64_t aheadMs = written * 1000 / sound.samplesPerSec;
        if (aheadMs > now - start + kLeadMs) {
            clock.SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(aheadMs - (now - start) - kLeadMs, 10)));
            continue;
        }
        const std::size_t frames = std::min(chunk, total - written);
        const snd_pcm_sframes_t done = snd_pcm_writei(pcm, sound.frames.data() + written * frameBytes, frames);
        if (done == -EAGAIN) {
            snd_pcm_wait(pcm, 10);
        } else if (done < 0) {
            if (snd_pcm_recover(pcm, static_cast<int>(done), 1) < 0) break;
        } else {
            written += static_cast<std::size_t>(done);
        }
    }
    if (written < total) {
        snd_pcm_drop(pcm);
        return false;
    }
    // Let what is queued sound out, bounded; an output that does not drain by then is dropped.
    for (;;) {
        snd_pcm_sframes_t delay = 0;
        if (stop.stop_requested()) {
            snd_pcm_drop(pcm);
            return false;
        }
        if (snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) break;
        if (clock.SteadyMs() > deadline) {
            snd_pcm_drop(pcm);
            return true;
        }
        clock.SleepMs(5);
    }
    snd_pcm_nonblock(pcm, 0);
    snd_pcm_drain(pcm);
    return true;
}

SoundMessageSink SetSoundMessageSink(SoundMessageSink sink) {
    std::lock_guard lock(TheMessages().mutex);
    return std::exchange(TheMessages().sink, std::move(sink));
}

}  // namespace platform
