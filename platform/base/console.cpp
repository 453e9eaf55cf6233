/*
 * Detaches the process from its terminal by pointing its standard streams at /dev/null and
 * starting a new session.
 */
#include "platform/base/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/error.h"

BOOL FreeConsole() {
    // Buffered output must leave now, while the descriptors still lead to the old streams.
    std::fflush(nullptr);
    int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nowhere < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bool replaced = true;
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        while (::dup2(nowhere, stream) < 0) {
            // An interrupted dup2 is simply tried again.
            if (errno == EINTR) continue;
            replaced = false;
            break;
        }
    }
    ::close(nowhere);
    if (!replaced) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Already a session leader (started with a session of its own) is fine.
    ::setsid();
    return TRUE;
}
