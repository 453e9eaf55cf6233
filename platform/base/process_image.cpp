/*
 * Asks /proc about one process: whether its directory exists, then where its exe link points, with
 * the target put into Windows form if possible.
 */
#include "platform/base/process_image.h"

#include <filesystem>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace platform {

std::optional<std::string> ProcessImagePath(DWORD processId, DWORD& error) {
    error = ERROR_SUCCESS;
    const std::filesystem::path proc = "/proc/" + std::to_string(processId);
    std::error_code ec;
    // A failing existence query gives false as well, so it too ends as an invalid parameter.
    if (processId == 0 || !std::filesystem::exists(proc, ec)) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    std::filesystem::path image = std::filesystem::read_symlink(proc / "exe", ec);
    if (ec || image.empty()) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    if (auto windows = ToWindowsPath(image)) return windows;
    return image.string();
}

}  // namespace platform
