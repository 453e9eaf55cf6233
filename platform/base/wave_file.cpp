/*
 * Turns the bytes of a RIFF/WAVE file into a format and its sample frames. One pass goes over the
 * chunks, skipping unknown ones: the format chunk must come first and is checked in full, and the
 * first data chunk after it ends the parse. Each refusal goes through one helper, which stores the
 * reason if the caller asked for it.
 */
#include "platform/base/wave_file.h"

#include <cstring>

namespace platform {
namespace {

// The top byte is widened to unsigned before its shift, because a value of 128 or more moved up by
// 24 bits does not fit a signed int.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::optional<WaveSound> Refuse(std::string* why, const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

std::optional<WaveSound> ParseWaveFile(std::span<const std::uint8_t> bytes, std::string* why) {
    if (bytes.size() < 12) return Refuse(why, "shorter than a RIFF header");
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return Refuse(why, "not a RIFF/WAVE file");
    const std::uint64_t riffSize = Le32(bytes.data() + 4);
    // The stored length leaves out the first 8 bytes but counts the 4 of "WAVE", so 4 is the
    // least. A 44-byte file stores 36, which puts `end` at 44; bytes behind `end` are ignored.
    if (riffSize < 4 || riffSize > bytes.size() - 8) return Refuse(why, "RIFF length past the end of the file");
    const std::size_t end = std::size_t(8 + riffSize);

    WaveSound sound;
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= end) {
        const std::uint8_t* head = bytes.data() + at;
        const std::uint64_t size = Le32(head + 4);
        const std::size_t body = at + 8;
        if (size > end - body) return Refuse(why, "chunk length past the end of the file");
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) return Refuse(why, "format chunk too short");
            const std::uint8_t* f = bytes.data() + body;
            std::uint16_t tag = Le16(f);
            // An extensible chunk has the 16 plain bytes, a 2-byte extension length at offset 16
            // and an extension of at least 22 bytes, hence 40. The sub-format begins at offset 24.
            if (tag == kFormatExtensible) {
                // The sub-format's first two bytes are the plain format tag it stands for.
                if (size < 40 || Le16(f + 16) < 22) return Refuse(why, "extensible format chunk too short");
                tag = Le16(f + 24);
            }
            if (tag != kFormatPcm) return Refuse(why, "not PCM");
            sound.channels = Le16(f + 2);
            sound.samplesPerSec = Le32(f + 4);
            sound.bitsPerSample = Le16(f + 14);
            const unsigned blockAlign = Le16(f + 12);
            if (sound.channels < 1 || sound.channels > 8) return Refuse(why, "unsupported channel count");
            if (sound.bitsPerSample != 8 && sound.bitsPerSample != 16 && sound.bitsPerSample != 24 &&
                sound.bitsPerSample != 32)
                return Refuse(why, "unsupported sample size");
            if (sound.samplesPerSec < 1000 || sound.samplesPerSec > 384000)
                return Refuse(why, "unsupported sample rate");
            if (blockAlign != sound.BytesPerFrame()) return Refuse(why, "block alignment does not match");
            haveFormat = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat) return Refuse(why, "data before the format");
            // Rounds down to whole frames: 10 bytes of 16-bit stereo, at 4 bytes a frame, keep 8.
            // The divisor is not zero, because the format checks leave at least one channel of 8
            // bits.
            const std::size_t whole = std::size_t(size) / sound.BytesPerFrame() * sound.BytesPerFrame();
            sound.frames.assign(bytes.begin() + body, bytes.begin() + body + whole);
            return sound;
        }
        // Chunks are padded to even lengths; a missing pad byte at the very end is tolerated.
        at = body + std::size_t(size) + (size & 1);
    }
    return Refuse(why, haveFormat ? "no data chunk" : "no format chunk");
}

}  // namespace platform
