#include "platform/base/play_sound.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/sound_output.h"

namespace platform {
namespace {

// The asynchronous sound of the process: its thread owns the sound and the output it plays on, and
// is stopped and joined by the next sound, by a null PlaySoundA and at the end of the process.
class SoundPlayer {
public:
    static SoundPlayer& Get() {
        // Made once and kept: the exit handler below ends its thread while the clock still exists.
        static SoundPlayer* player = [] {
            GetClock();
            auto* made = new SoundPlayer();
            std::atexit([] { Get().Cut(); });
            return made;
        }();
        return *player;
    }

    void Cut() {
        std::jthread ending;
        {
            std::lock_guard lock(m_mutex);
            ending = std::move(m_current);
        }
        if (ending.joinable()) {
            ending.request_stop();
            ending.join();
        }
    }

    BOOL Play(WaveSound sound, bool wait) {
        // One caller at a time cuts, opens and starts, so that two new sounds never hold the output at once.
        std::lock_guard start(m_startMutex);
        Cut();
        std::unique_ptr<SoundOutput> output = SoundOutput::Open(sound);
        if (!output) {
            SetLastError(ERROR_NOT_READY);
            return FALSE;
        }
        if (wait) {
            output->Play(sound);
            return TRUE;
        }
        std::lock_guard lock(m_mutex);
        m_current = std::jthread([output = std::move(output), sound = std::move(sound)](std::stop_token stop) {
            output->Play(sound, stop);
        });
        return TRUE;
    }

private:
    std::mutex m_startMutex;
    std::mutex m_mutex;
    std::jthread m_current;
};

}  // namespace

BOOL PlayWave(WaveSound sound, bool wait) { return SoundPlayer::Get().Play(std::move(sound), wait); }

}  // namespace platform

BOOL PlaySoundA(LPCSTR sound, HMODULE /*module*/, DWORD flags) {
    if (sound == nullptr) {
        platform::SoundPlayer::Get().Cut();
        return TRUE;
    }
    if ((flags & SND_FILENAME) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // A wave file is read whole; what is no regular file, or larger than any prompt sound could
    // sensibly be, is not read at all.
    constexpr std::uintmax_t kLargestWaveFile = 64u << 20;
    const std::optional<std::filesystem::path> path = platform::MapWindowsPath(sound);
    std::error_code error;
    std::ifstream in;
    if (path && std::filesystem::is_regular_file(*path, error) &&
        std::filesystem::file_size(*path, error) <= kLargestWaveFile && !error)
        in.open(*path, std::ios::binary);
    if (!in.is_open() || !in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<platform::WaveSound> wave = platform::ParseWaveFile(bytes);
    if (!wave) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return platform::PlayWave(std::move(*wave), (flags & SND_ASYNC) == 0);
}
