// Fuzz target for the wave file reader: any bytes are refused or give whole frames of a supported
// format, never more bytes than were given.
#include <cstddef>
#include <cstdint>

#include "platform/base/wave_file.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    const auto sound = platform::ParseWaveFile({data, size}, &why);
    if (!sound) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(sound->channels >= 1 && sound->channels <= 8);
    FUZZ_CHECK(sound->BytesPerFrame() > 0);
    FUZZ_CHECK(sound->frames.size() % sound->BytesPerFrame() == 0);
    FUZZ_CHECK(sound->frames.size() + 44 <= size);
    return 0;
}
