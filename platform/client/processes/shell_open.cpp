#include "platform/client/processes/shell_open.h"

#include <mutex>
#include <utility>

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

namespace platform {
namespace {

struct Launcher {
    std::mutex mutex;
    ShellLauncher launcher;
};
Launcher& TheLauncher() {
    static Launcher* launcher = new Launcher();
    return *launcher;
}

// The opener lives on by itself: its own session, no share in the caller's standard streams, and
// no one waits for it (the process layer reaps it).
bool StartDetached(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.detachStdio = true;
    options.newSession = true;
    DWORD processId = 0;
    HANDLE process = SpawnProcess(argv.front(), argv, &processId, options);
    if (process == nullptr) return false;
    CloseHandle(process);
    return true;
}

}  // namespace

ShellLauncher SetShellLauncher(ShellLauncher launcher) {
    std::lock_guard lock(TheLauncher().mutex);
    return std::exchange(TheLauncher().launcher, std::move(launcher));
}

BOOL ShellOpen(const std::string& target) {
    if (target.empty() || target.front() == '-') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ShellLauncher launcher;
    {
        std::lock_guard lock(TheLauncher().mutex);
        launcher = TheLauncher().launcher;
    }
    const std::vector<std::string> argv{kDesktopOpener, target};
    const bool started = launcher ? launcher(argv) : StartDetached(argv);
    if (!started) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
