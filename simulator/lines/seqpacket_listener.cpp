/*
 * Probes a path, clears this user's dead socket from it and only then binds, so a running line
 * keeps its socket while a crashed one does not block the next start.
 */
#include "simulator/lines/seqpacket_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace sim {

platform::UniqueFd ListenSeqpacket(const std::filesystem::path& path, unsigned mode, std::string& problem) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The limit includes the closing zero: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 give an empty descriptor with `problem` untouched.
    if (text.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    struct stat stale {};
    if (lstat(text.c_str(), &stale) == 0) {
        if (!S_ISSOCK(stale.st_mode) || stale.st_uid != geteuid()) {
            problem = path.filename().string() +
                      (S_ISSOCK(stale.st_mode) ? " belongs to uid " + std::to_string(stale.st_uid) : " is not a socket");
            return {};
        }
        // A socket someone still listens on is a line that is plugged: it stays.
        platform::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            problem = path.filename().string() + " is in use";
            return {};
        }
        // bind refuses a name that already exists, even one nobody serves.
        unlink(text.c_str());
    }
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // bind applies the umask, which can strip bits from `mode`; chmod sets them exactly, before
    // listen lets a first client connect.
    if (chmod(text.c_str(), mode) != 0 || listen(fd.Get(), 16) != 0) {
        unlink(text.c_str());
        return {};
    }
    return fd;
}

}  // namespace sim
