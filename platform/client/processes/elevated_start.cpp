#include "platform/client/processes/elevated_start.h"

#include <mutex>

#include "platform/base/error.h"

namespace platform {
namespace {

struct Starter {
    std::mutex mutex;
    ElevatedStarter starter;
};
Starter& TheStarter() {
    static Starter* starter = new Starter();
    return *starter;
}

}  // namespace

void SetElevatedStarter(ElevatedStarter starter) {
    Starter& s = TheStarter();
    std::lock_guard lock(s.mutex);
    s.starter = std::move(starter);
}

BOOL StartElevated(const std::string& program, const std::string& commandLine) {
    ElevatedStarter starter;
    {
        Starter& s = TheStarter();
        std::lock_guard lock(s.mutex);
        starter = s.starter;
    }
    if (!starter || !starter(program, commandLine)) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
