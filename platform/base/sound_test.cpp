/*
 * Tests beeps, wave file playback and wave parsing end to end without a loudspeaker. Most tests
 * make their input with Sine and MakeWav, play it, and read back through Captured what ALSA wrote
 * to disk, so the assertions rest on the samples that were really sent. Measure turns a capture
 * into a frequency and a length. The message sink and the ALSA configuration path are
 * process-wide, so the fixture sets them before a test plays anything and stops playback before it
 * puts the sink back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/beep.h"
#include "platform/base/error.h"
#include "platform/base/play_sound.h"
#include "platform/base/sound_output.h"
#include "platform/base/wave_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// Builds a wave file with a fixed 44-byte header followed by the data. The refusal test patches
// this header by offset: RIFF length at 4, format chunk name at 12, format length at 16, data
// length at 40. Moving a field here means changing those offsets too.
std::vector<std::uint8_t> MakeWav(unsigned channels, unsigned rate, unsigned bits, const std::vector<std::uint8_t>& data,
                                  unsigned formatTag = 1) {
    // Appends the value low byte first, as RIFF files store numbers: 22050 (0x5622) in two bytes
    // becomes 22 56 in hex.
    auto le = [](std::vector<std::uint8_t>& to, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const unsigned align = channels * bits / 8;
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    // The RIFF length leaves out the first 8 bytes, so it is the 44-byte header less 8, plus the
    // data.
    le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
    le(out, 16, 4);
    le(out, formatTag, 2);
    le(out, channels, 2);
    le(out, rate, 4);
    le(out, rate * align, 4);
    le(out, align, 2);
    le(out, bits, 2);
    for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
    le(out, static_cast<std::uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Mono 16-bit sine samples.
std::vector<std::uint8_t> Sine(unsigned rate, unsigned frequency, unsigned ms) {
    std::vector<std::uint8_t> data;
    // 22050 Hz for 120 ms gives 2646 samples, which is 5292 bytes.
    for (unsigned i = 0; i < rate * ms / 1000; ++i) {
        // The peak of 12000 stands far above the threshold of 300 in Measure, so only samples
        // close to a zero crossing count as silent.
        const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency * i / rate));
        data.push_back(static_cast<std::uint8_t>(s & 0xFF));
        data.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return data;
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What one capture contained. Both numbers stay 0 when the capture is not 16-bit mono or holds no
// sound that can be measured.
struct Heard {
    double frequency;  // by zero crossings of the part that is not silent
    double soundingMs;  // from the first to the last sample above the noise floor
    platform::WaveSound wave;
};

// A root, and ALSA told (through its configuration path) that the default output is the file plugin
// over the null device: every sound opened lands in a WAV file of its own (out.wav, out.wav.0001, ...).
class SoundTest : public testing_support::TempRootTest {
protected:
    SoundTest() {
        alsaConf_ = root() / "alsa.conf";
        std::ofstream(alsaConf_) << "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \""
                                 << (root() / "out.wav").string() << "\"\n  format \"wav\"\n  truncate false\n}\n";
        // Held in an optional because the path is known only here, in the constructor's body,
        // after the configuration file has been written.
        env_.emplace("ALSA_CONFIG_PATH", alsaConf_.c_str());
        previousMessages_ = platform::SetSoundMessageSink([this](const std::string& m) { messages_.push_back(m); });
    }
    ~SoundTest() override {
        // A sound may still be playing in the background. It is stopped first, since the installed
        // sink captures this fixture and must not be called once the fixture is gone.
        PlaySoundA(nullptr, nullptr, 0);
        platform::SetSoundMessageSink(previousMessages_);
    }

    // Reads the captures in the order in which the outputs were opened, so heard[1] is the second
    // sound. The first missing number ends the list; a capture that does not parse fails the test
    // and ends it too.
    std::vector<Heard> Captured() const {
        std::vector<Heard> heard;
        for (int n = 0;; ++n) {
            char suffix[16] = "";
            if (n > 0) std::snprintf(suffix, sizeof suffix, ".%04d", n);
            std::ifstream in(root() / ("out.wav" + std::string(suffix)), std::ios::binary);
            if (!in) break;
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            auto wave = platform::ParseWaveFile(bytes);
            if (!wave) {
                ADD_FAILURE() << "capture " << n << " is no wave file";
                break;
            }
            heard.push_back(Measure(*wave));
        }
        return heard;
    }

    static Heard Measure(platform::WaveSound wave) {
        Heard h{0, 0, std::move(wave)};
        if (h.wave.bitsPerSample != 16 || h.wave.channels != 1) return h;
        std::vector<int> s;
        // Joins each low and high byte into one sample; the cast to 16 bits brings the sign back.
        // The bound i + 1 leaves out an odd last byte.
        for (std::size_t i = 0; i + 1 < h.wave.frames.size(); i += 2)
            s.push_back(static_cast<std::int16_t>(h.wave.frames[i] | h.wave.frames[i + 1] << 8));
        // These starting values make first >= last hold when no sample passes the threshold, so
        // silence and an empty capture both return zeros below.
        std::size_t first = s.size(), last = 0;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::abs(s[i]) > 300) {
                first = std::min(first, i);
                last = i;
            }
        if (first >= last) return h;
        int crossings = 0;
        for (std::size_t i = first + 1; i <= last; ++i)
            if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        // Both ends are counted, hence the + 1: samples 0 to 399 at 8000 Hz are 400 samples, or 50
        // ms.
        const double seconds = double(last - first + 1) / h.wave.samplesPerSec;
        h.soundingMs = seconds * 1000;
        // A sine crosses zero twice in each cycle, so 100 crossings in 0.05 s mean 1000 Hz.
        h.frequency = crossings / 2.0 / seconds;
        return h;
    }

    fs::path alsaConf_;
    std::optional<ScopedEnv> env_;
    std::vector<std::string> messages_;
    platform::SoundMessageSink previousMessages_;
};

TEST_F(SoundTest, BeepWithoutSinkPlaysTheToneOnTheOutput) {
    struct Case {
        DWORD frequency, duration;
    };
    for (const Case c : {Case{1000, 50}, Case{1000, 200}, Case{300, 300}}) {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz, " + std::to_string(c.duration) + " ms");
        // An existing out.wav is kept and the next sound goes to out.wav.0001, so without this the
        // second tone would give two captures and heard[0] would still be the first.
        fs::remove(root() / "out.wav");
        ASSERT_TRUE(Beep(c.frequency, c.duration));
        const auto heard = Captured();
        ASSERT_EQ(heard.size(), 1u);
        // The tolerance grows with the tone: 20 Hz at 1000 Hz, 6 Hz at 300 Hz.
        EXPECT_NEAR(heard[0].frequency, c.frequency, c.frequency * 0.02);
        EXPECT_NEAR(heard[0].soundingMs, c.duration, 3);
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(SoundTest, TonesGoToTheInstalledSinkInsteadAndOutOfRangeFrequenciesAreRefused) {
    std::vector<std::pair<DWORD, DWORD>> tones;
    auto previous = platform::SetToneSink([&](DWORD f, DWORD d) { tones.emplace_back(f, d); });
    EXPECT_TRUE(Beep(1000, 200));
    // Beep accepts 37 to 32767 Hz, so 36 and 32768 are the nearest values outside the range on
    // either side.
    EXPECT_FALSE(Beep(36, 200));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Beep(32768, 200));
    // The tone sink refers to the local vector, so it has to be replaced before the test returns.
    platform::SetToneSink(previous);
    EXPECT_EQ(tones, (std::vector<std::pair<DWORD, DWORD>>{{1000, 200}}));
    EXPECT_TRUE(Captured().empty());
}

TEST_F(SoundTest, WaveFileIsPlayedWholeByItsWindowsPath) {
    const auto samples = Sine(22050, 500, 120);
    WriteFile(root() / "c/Windows/System32/vrnx_key.wav", MakeWav(1, 22050, 16, samples));
    ASSERT_TRUE(PlaySoundA("C:\\Windows\\System32\\vrnx_key.wav", nullptr, SND_FILENAME | SND_SYNC));
    const auto heard = Captured();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].wave.samplesPerSec, 22050u);
    // Equal bytes show that the sound was neither cut, padded nor converted on its way to the
    // output.
    EXPECT_EQ(heard[0].wave.frames, samples);
    EXPECT_NEAR(heard[0].frequency, 500, 10);
}

TEST_F(SoundTest, AnAsynchronousSoundIsCutByTheNext) {
    // Three seconds at 8000 Hz are 48000 bytes. A capture below half of that was cut before 1.5 s
    // of sound had been written.
    const auto longSound = Sine(8000, 400, 3000);
    WriteFile(root() / "c/long.wav", MakeWav(1, 8000, 16, longSound));
    ASSERT_TRUE(PlaySoundA("C:\\long.wav", nullptr, SND_FILENAME | SND_ASYNC));
    // The tone has to stop the running sound and then play in full itself, which the second
    // capture confirms.
    ASSERT_TRUE(Beep(1000, 50));
    // And the next asynchronous sound is stopped by a null one.
    ASSERT_TRUE(PlaySoundA("C:\\long.wav", nullptr, SND_FILENAME | SND_ASYNC));
    ASSERT_TRUE(PlaySoundA(nullptr, nullptr, 0));
    const auto heard = Captured();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_LT(heard[0].wave.frames.size(), longSound.size() / 2);
    EXPECT_NEAR(heard[1].frequency, 1000, 20);
    EXPECT_NEAR(heard[1].soundingMs, 50, 3);
    EXPECT_LT(heard[2].wave.frames.size(), longSound.size() / 2);
}

TEST_F(SoundTest, AProcessThatEndsDuringAnAsynchronousSoundCutsItAndEndsCleanly) {
    const auto longSound = Sine(8000, 400, 3000);
    WriteFile(root() / "c/long.wav", MakeWav(1, 8000, 16, longSound));
    // The statement runs in a child process, where std::exit runs the static destructors while the
    // sound is still playing. The child's capture stays on disk for the parent to examine.
    EXPECT_EXIT(
        {
            PlaySoundA("C:\\long.wav", nullptr, SND_FILENAME | SND_ASYNC);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    const auto heard = Captured();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_LT(heard[0].wave.frames.size(), longSound.size() / 2);
}

TEST_F(SoundTest, WithoutOutputEveryCallFailsAtOnceAndTheLossIsToldOnce) {
    // With no definition of the default output left in the configuration, opening it fails.
    std::ofstream(alsaConf_, std::ios::trunc) << "# no default output\n";
    WriteFile(root() / "c/key.wav", MakeWav(1, 8000, 16, Sine(8000, 400, 50)));
    EXPECT_FALSE(PlaySoundA("C:\\key.wav", nullptr, SND_FILENAME | SND_SYNC));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // An asynchronous call also reports the missing output through its own result, not later from
    // the background.
    EXPECT_FALSE(PlaySoundA("C:\\key.wav", nullptr, SND_FILENAME | SND_ASYNC));
    EXPECT_FALSE(Beep(1000, 50));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    ASSERT_EQ(messages_.size(), 1u);
    // Only the prefix is compared, because the reason after it is ALSA's own error text.
    EXPECT_EQ(messages_[0].rfind("no audio output: ", 0), 0u) << messages_[0];
}

TEST_F(SoundTest, FilesThatAreNoPcmWaveAreRefusedAndNothingPlays) {
    const auto good = MakeWav(1, 8000, 16, Sine(8000, 400, 20));
    // Copies the good file and overwrites one four-byte length field at the given offset.
    auto withLength = [&](std::size_t at, std::uint32_t value) {
        auto bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The good file is 44 + 320 = 364 bytes, so a length of 1000 runs past its end wherever it is
    // put. The top value 0xFFFFFFFF catches a bounds check done in 32 bits, where 44 + 0xFFFFFFFF
    // would wrap round to 43.
    const std::vector<Case> cases = {
        {"short header", {good.begin(), good.begin() + 10}},
        {"RIFF length past the end", withLength(4, 1000)},
        {"format length past the end", withLength(16, 1000)},
        {"data length past the end", withLength(40, 1000)},
        {"data length at its top", withLength(40, 0xFFFFFFFF)},
        {"cut inside the data", {good.begin(), good.end() - 8}},
        {"not PCM (float)", MakeWav(1, 8000, 32, std::vector<std::uint8_t>(16), 3)},
        {"not PCM (ADPCM)", MakeWav(1, 8000, 4, std::vector<std::uint8_t>(16), 0x11)},
        {"no format chunk", [&] {
             auto bytes = good;
             std::memcpy(bytes.data() + 12, "junk", 4);
             return bytes;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(platform::ParseWaveFile(c.bytes, &why));
        EXPECT_FALSE(why.empty());
    }
    // The unchanged file must parse, which shows that the refusals above come from the edits and
    // not from MakeWav.
    ASSERT_TRUE(platform::ParseWaveFile(good));

    // Index 3 is the case whose data length runs past the end; keep it in step with the order of
    // the table.
    WriteFile(root() / "c/bad.wav", cases[3].bytes);
    EXPECT_FALSE(PlaySoundA("C:\\bad.wav", nullptr, SND_FILENAME | SND_SYNC));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_FALSE(PlaySoundA("C:\\missing.wav", nullptr, SND_FILENAME | SND_SYNC));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Captured().empty());
}

}  // namespace
