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

// How long the caller waits to learn whether the opener found a program for the target. The
// desktop's openers hand the target on and end at once; one that still runs after this (a viewer it
// runs in its place) counts as having opened it.
constexpr DWORD kOpenerVerdictMs = 5000;

// The opener runs in its own session, with no share in the caller's standard streams. Its exit code
// tells whether it opened the target (0) or found nothing to open it with; one that is still running
// after the bound lives on by itself (the process layer reaps it).
bool StartOpener(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.detachStdio = true;
    options.newSession = true;
    DWORD processId = 0;
    HANDLE process = SpawnProcess(argv.front(), argv, &processId, options);
    if (process == nullptr) return false;
    bool opened = true;
    if (WaitForSingleObject(process, kOpenerVerdictMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        opened = GetExitCodeProcess(process, &code) && code == 0;
    }
    CloseHandle(process);
    return opened;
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
    const bool opened = launcher ? launcher(argv) : StartOpener(argv);
    if (!opened) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
