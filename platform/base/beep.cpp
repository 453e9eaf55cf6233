#include "platform/base/beep.h"

#include <mutex>
#include <utility>

#include "platform/base/error.h"

namespace {

struct Sink {
    std::mutex mutex;
    platform::ToneSink sink;
};
Sink& TheSink() {
    static Sink* sink = new Sink();
    return *sink;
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
    if (sink) sink(frequency, duration);
    return TRUE;
}

namespace platform {

ToneSink SetToneSink(ToneSink sink) {
    std::lock_guard lock(TheSink().mutex);
    return std::exchange(TheSink().sink, std::move(sink));
}

}  // namespace platform
