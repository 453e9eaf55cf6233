// syshost: the system host of one root. Started by the first client of the root's owner, or for a
// machine-wide root by its service unit: syshost --root <folder> [--ready-fd <n>] [--idle-ms <ms>]
// (a negative idle time: never idle out). It runs only as the root folder's owner, takes the root's
// host lock (a second host ends at once), listens on the root's socket, writes its log into the root's
// log folder, refuses a root folder others may write without the sticky bit and files others made,
// and ends on a stop request, when the root goes, or after a while without clients.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/root_files.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"
#include "syshost/com_service.h"
#include "syshost/device_service.h"
#include "syshost/host.h"
#include "syshost/object_manager.h"
#include "syshost/pipe_manager.h"
#include "syshost/registry_service.h"
#include "syshost/scard_service.h"
#include "syshost/service_manager.h"

namespace {

using platform::UniqueFd;

int Usage() {
    const char text[] = "usage: syshost --root <folder> [--ready-fd <n>] [--idle-ms <ms>]\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    return 2;
}

// Under a service manager that waits for readiness (a systemd unit of Type=notify), "READY=1" to its
// socket once the host serves: units ordered after the host's find it running. The variable goes with
// it, so that the services the host starts do not inherit it.
void TellServiceManagerReady() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length > 0 && length < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path, length);
        if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract address
        UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const char ready[] = "READY=1";
        if (socket)
            (void)::sendto(socket.Get(), ready, sizeof ready - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    }
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace

int main(int argc, char** argv) {
    // Threads come and go here with devices, channels and clients; each busy one would get an
    // allocator arena of its own that keeps what it freed, and the host would grow with every
    // disturbance. Its threads mostly wait: two arenas serve them.
    ::mallopt(M_ARENA_MAX, 2);
    // A transmit's request room (tens of kilobytes) is taken and freed for every exchange: an arena
    // that gave such room back to the system at once would fault it in again, page by page, for the
    // next one. Up to a megabyte stays at hand.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    std::string root;
    int readyFd = -1;
    std::int64_t idleMs = 30000;
    if (const char* env = std::getenv("KAVIRA_SYSHOST_IDLE_MS")) idleMs = std::atoll(env);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--root") == 0)
            root = argv[i + 1];
        else if (std::strcmp(argv[i], "--ready-fd") == 0)
            readyFd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--idle-ms") == 0)
            idleMs = std::atoll(argv[i + 1]);
        else
            return Usage();
    }
    if (root.empty() || (argc % 2) != 1) return Usage();
    UniqueFd ready(readyFd);
    // A long-running host keeps no folder of whoever started it busy (a shell's working folder, an
    // administrator's home): it works from "/", its root named in full.
    {
        std::error_code error;
        const std::filesystem::path full = std::filesystem::absolute(root, error).lexically_normal();
        if (!error) root = full.string();
        if (root.size() > 1 && root.back() == '/') root.pop_back();
    }
    if (::chdir("/") != 0) return 1;
    std::signal(SIGPIPE, SIG_IGN);

    // The host of a root runs as the root folder's owner, and nobody else may write what it keeps there.
    const uid_t self = ::getuid();
    uid_t owner = 0;
    if (!syshost::RootOwner(root, owner) || owner != self || ::geteuid() != self) {
        std::string text = "syshost: " + root + " is not a folder owned by uid " + std::to_string(self) +
                           ": its host runs as its owner\n";
        ssize_t ignored = ::write(2, text.data(), text.size());
        (void)ignored;
        return 1;
    }
    ::umask(022);
    // The root's settings (privileged_uids, the registry) are those of the root served.
    ::setenv("KAVIRA_ROOT", root.c_str(), 1);
    // Every program the host starts, and what that one starts, belongs to this host (syshost_launcher.h).
    ::setenv(syshost::kStartingHostVariable, (std::to_string(::getpid()) + ":" + root).c_str(), 1);

    std::string why;
    UniqueFd logFd = syshost::OpenHostLog(root, why);
    if (logFd) ::dup2(logFd.Get(), 2);  // sanitizer reports and the like land in the log, too
    // Without a log of its own, what the host has to say goes to its standard error (the service
    // unit's journal; nowhere for a host a client started).
    syshost::HostLog log(root, std::move(logFd), true);
    // A log folder or file another user made first is refused like the host's other files: a host
    // that would run without a log says nothing of what it refuses.
    if (!why.empty()) {
        log.Line("refused %s: ending", why.c_str());
        return 1;
    }

    // Files that decide rights and the host's own are safe only where nobody else can remove or
    // rename them: a root folder others may write must have the sticky bit.
    struct stat folder {};
    UniqueFd rootFd = platform::OpenFolder(root, folder);
    if (std::string problem = rootFd ? platform::SharedFolderProblem(folder) : "it cannot be opened";
        !problem.empty()) {
        log.Line("root folder %s refused: %s (use mode 0755, or 1777 to share it): ending", root.c_str(),
                 problem.c_str());
        return 1;
    }

    UniqueFd lock = syshost::OpenHostFile(root, platform::kHostLockFile, O_RDWR, 0600, why);
    if (!lock && !why.empty()) {
        log.Line("refused %s: %s: ending", platform::kHostLockFile, why.c_str());
        return 1;
    }
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        log.Line("another syshost holds %s: ending", syshost::LockPath(root).c_str());
        return 0;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.Get(), 0) == 0 && ::write(lock.Get(), pid.data(), pid.size()) < 0) {
    }

    // Under the lock no other host runs: a socket of this user's left by one that crashed is stale.
    // Anything else in its place is another user's, and stays: the host refuses to start. Every user
    // may connect (the host checks each request against the caller's credentials); in a root folder
    // with the sticky bit nobody else may remove it.
    struct stat stale {};
    if (::fstatat(rootFd.Get(), platform::kHostSocketFile, &stale, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(stale.st_mode) || stale.st_uid != self) {
            log.Line("refused %s: %s: ending", platform::kHostSocketFile,
                     S_ISSOCK(stale.st_mode) ? ("it belongs to uid " + std::to_string(stale.st_uid)).c_str()
                                             : "it is not a socket");
            return 1;
        }
        ::unlinkat(rootFd.Get(), platform::kHostSocketFile, 0);
    }
    ::umask(0111);
    UniqueFd listener = syshost::ListenSeqpacket(syshost::SocketPath(root));
    ::umask(022);
    if (!listener) {
        log.Line("cannot listen on %s: %s", syshost::SocketPath(root).c_str(), std::strerror(errno));
        return 1;
    }

    syshost::HostOptions options;
    options.root = root;
    for (auto [variable, limit] : {std::pair{"KAVIRA_SYSHOST_MAX_OBJECTS", &options.limits.objects},
                                   std::pair{"KAVIRA_SYSHOST_MAX_HANDLES", &options.limits.handles},
                                   std::pair{"KAVIRA_SYSHOST_MAX_DESCRIPTORS", &options.limits.descriptors}})
        if (const char* value = std::getenv(variable); value != nullptr && std::atoll(value) > 0)
            *limit = static_cast<std::uint32_t>(std::atoll(value));
    // Every user's connections, mappings and pipe instances hold descriptors here.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    options.idleMs = idleMs;
    {
        syshost::Host host(options, std::move(listener), log);
        // The I/O manager first: it goes last of all, after the plug-ins and drivers that use the others.
        host.AddService(std::make_unique<syshost::DeviceService>());
        host.AddService(std::make_unique<syshost::ObjectManager>());
        host.AddService(std::make_unique<syshost::PipeManager>());
        host.AddService(std::make_unique<syshost::ServiceManager>());
        host.AddService(std::make_unique<syshost::ComService>());
        host.AddService(std::make_unique<syshost::RegistryService>());
        host.AddService(std::make_unique<syshost::ScardService>());
        if (ready) {
            char byte = 1;
            ssize_t ignored = ::write(ready.Get(), &byte, 1);
            (void)ignored;
            ready.Reset();
        }
        TellServiceManagerReady();
        host.Run();
    }
    // The socket goes before the lock, so that a client never finds a socket without a host for long;
    // only this host's own socket goes.
    struct stat socketNow {};
    if (::fstatat(rootFd.Get(), platform::kHostSocketFile, &socketNow, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(socketNow.st_mode) && socketNow.st_uid == self)
        ::unlinkat(rootFd.Get(), platform::kHostSocketFile, 0);
    return 0;
}
