// Writes the prompt's own wave files (key, clear, error, and the start and stop of an entry for
// blind users) into a folder: short sine tones, 16-bit mono PCM, so the build needs no sound assets.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each row of the table in main is rendered to samples in memory, wrapped in a 44-byte RIFF header
// and written in one go. main creates the folder and stops at the first file that fails, so its
// exit code tells the build how it went: 0 for all written, 1 for a failed file, 2 for wrong
// arguments. Sample counts and header fields both come from this rate, so they cannot disagree.
constexpr int kRate = 22050;

struct Tone {
    double frequency;
    int milliseconds;
};

// Emits the lowest byte first, as RIFF needs, whatever the machine's byte order: 22050 is 0x5622,
// so four bytes come out as 22 56 00 00.
void PutLe(std::vector<char>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Each tone fades in and out over 5 ms so it starts and stops without a click.
std::vector<int16_t> Render(const std::vector<Tone>& tones) {
    std::vector<int16_t> samples;
    const double pi = std::acos(-1.0);
    for (const Tone& tone : tones) {
        // Rounded down: 50 ms gives 22050 * 50 / 1000 = 1102 samples, and the 5 ms fade gives 110.
        const int count = kRate * tone.milliseconds / 1000;
        const int fade = kRate * 5 / 1000;
        for (int i = 0; i < count; ++i) {
            double gain = 1.0;
            if (i < fade) gain = static_cast<double>(i) / fade;
            // The ramp down ends at 1/110, not 0. The shortest entry, 20 ms or 441 samples, is
            // longer than both ramps together, so they do not meet.
            if (count - i < fade) gain = static_cast<double>(count - i) / fade;
            const double value = tone.frequency == 0 ? 0 : std::sin(2 * pi * tone.frequency * i / kRate);
            // The peak of 12000 stays well inside the 16-bit limit of 32767, so the cast cannot
            // overflow.
            samples.push_back(static_cast<int16_t>(value * gain * 12000));
        }
    }
    return samples;
}

bool WriteWave(const std::filesystem::path& file, const std::vector<Tone>& tones) {
    const std::vector<int16_t> samples = Render(tones);
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<char> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF length leaves out its own 8-byte start: 4 bytes of WAVE, 24 of the fmt chunk and 8
    // of the data header make 36.
    PutLe(out, 36 + dataBytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(out, 16, 4);
    PutLe(out, 1, 2);  // PCM
    PutLe(out, 1, 2);  // mono
    PutLe(out, kRate, 4);
    PutLe(out, kRate * 2, 4);
    PutLe(out, 2, 2);
    PutLe(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    PutLe(out, dataBytes, 4);
    for (int16_t sample : samples) PutLe(out, static_cast<uint16_t>(sample), 2);
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_prompt_sounds <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::vector<std::pair<std::string, std::vector<Tone>>> sounds = {
        {"vrnx_key.wav", {{1000, 50}}},
        {"vrnx_key_clear.wav", {{700, 80}, {0, 20}, {700, 80}}},
        {"vrnx_key_err.wav", {{300, 300}}},
        {"vrnx_pv_start.wav", {{660, 120}, {880, 160}}},
        {"vrnx_pv_stop.wav", {{880, 120}, {660, 160}}},
        {"vrnx_mv_start.wav", {{523, 100}, {660, 100}, {784, 140}}},
        {"vrnx_mv_stop.wav", {{784, 100}, {660, 100}, {523, 140}}},
    };
    for (const auto& [name, tones] : sounds) {
        if (!WriteWave(folder / name, tones)) {
            std::fprintf(stderr, "make_prompt_sounds: cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
