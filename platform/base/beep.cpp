#include "platform/base/beep.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/play_sound.h"

namespace {

struct Sink {
    std::mutex mutex;
    platform::ToneSink sink;
};
Sink& TheSink() {
    static Sink* sink = new Sink();
    return *sink;
}

// A sine tone, mono, 16 bits, with a 2 ms rise and fall so that it starts and stops without a click.
// It is made whole before it plays, so its length is bounded: no caller wants a longer one.
constexpr DWORD kLongestToneMs = 10000;

platform::WaveSound MakeTone(DWORD frequency, DWORD duration) {
    constexpr unsigned kRate = 44100;
    duration = std::min(duration, kLongestToneMs);
    platform::WaveSound tone;
    tone.channels = 1;
    tone.samplesPerSec = kRate;
    tone.bitsPerSample = 16;
    const std::size_t count = std::size_t(kRate) * duration / 1000;
    const std::size_t ramp = std::min<std::size_t>(kRate / 500, count / 2);
    tone.frames.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        double level = 0.5;
        if (i < ramp) level *= double(i) / double(ramp);
        if (count - 1 - i < ramp) level *= double(count - 1 - i) / double(ramp);
        const auto sample = static_cast<std::int16_t>(
            std::lround(32767.0 * level * std::sin(2 * std::numbers::pi * frequency * double(i) / kRate)));
        tone.frames[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
        tone.frames[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return tone;
}

}  // namespace

BOOL Beep(DWORD frequency, DWORD duration) {
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::ToneSink sink;
    {
        std::lock_guard lock(TheSink().mutex);
        sink = TheSink().sink;
    }
    if (sink) {
        sink(frequency, duration);
        return TRUE;
    }
    return platform::PlayWave(MakeTone(frequency, duration), true);
}

namespace platform {

ToneSink SetToneSink(ToneSink sink) {
    std::lock_guard lock(TheSink().mutex);
    return std::exchange(TheSink().sink, std::move(sink));
}

}  // namespace platform
