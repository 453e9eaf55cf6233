/*
 * Opens the file for appending and writes until the view is empty, so a partial write is carried
 * on.
 */
#include "platform/base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/unique_fd.h"

namespace platform {

bool AppendToPrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    // A write may take fewer bytes than asked: 10 bytes with 4 taken leave 6 for the next round.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.Get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace platform
