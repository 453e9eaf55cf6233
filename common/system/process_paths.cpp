/*
 * Copies a process's program path into a caller's buffer and looks up special folders, with the
 * quick-launch folder derived from the application-data folder.
 */
#include "common/system/process_paths.h"

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/process_image.h"

namespace {
constexpr size_t kMaxPath = 260;
}

DWORD GetProcessExePath(DWORD processId, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error = ERROR_SUCCESS;
    auto path = platform::ProcessImagePath(processId, error);
    if (!path) {
        // Leaves a valid empty string for callers that do not check the length.
        buffer[0] = '\0';
        SetLastError(error);
        return 0;
    }
    // Size 0 was refused above, so size - 1 cannot wrap; a 5-byte buffer takes 4 characters.
    size_t length = std::min<size_t>(path->size(), size - 1);
    std::memcpy(buffer, path->data(), length);
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}

std::string GetSpecialFolderPath(int folder) {
    std::string path;
    if (folder == CSIDL_QUICKLAUNCH) {
        path = platform::SpecialFolderPath(platform::CSIDL_APPDATA);
        if (!path.empty()) path += "\\Microsoft\\Internet Explorer\\Quick Launch";
    } else {
        path = platform::SpecialFolderPath(folder);
    }
    // Tested after the suffix is added, so the limit holds for the complete quick-launch path too.
    if (path.size() > kMaxPath) path.clear();
    return path;
}
