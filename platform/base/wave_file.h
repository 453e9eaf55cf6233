// The WAV file reader behind PlaySoundA: RIFF/WAVE files of uncompressed PCM, with every chunk length
// checked against the bytes at hand. Not a writer, and no compressed formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct WaveSound {
    unsigned channels = 0;
    unsigned samplesPerSec = 0;
    unsigned bitsPerSample = 0;  // 8 (unsigned samples), 16, 24 or 32 (signed, little-endian)
    std::vector<std::uint8_t> frames;  // interleaved samples, whole frames only

    unsigned BytesPerFrame() const { return channels * bitsPerSample / 8; }
    std::size_t FrameCount() const { return BytesPerFrame() ? frames.size() / BytesPerFrame() : 0; }
    std::uint64_t LengthMs() const {
        return samplesPerSec ? std::uint64_t(FrameCount()) * 1000 / samplesPerSec : 0;
    }
};

// Nothing when the bytes are no PCM wave file; `why` then says what is wrong with them.
std::optional<WaveSound> ParseWaveFile(std::span<const std::uint8_t> bytes, std::string* why = nullptr);

}  // namespace platform
