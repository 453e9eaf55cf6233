#include "platform/client/syshost_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/client/futex.h"
#include "platform/client/syshost_protocol.h"
#include "platform/client/unix_message.h"

namespace syshost {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// How long a start may take, and how long a second starter waits for the first.
constexpr std::int64_t kStartLimitMs = 10000;

bool IsExecutable(const fs::path& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

fs::path OwnProgramFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Starts the host detached from the caller: a new session, standard streams on /dev/null, no
// descriptor of the caller but the ready pipe. Returns after the host said it listens (or ended).
// Root starting the host of a folder it does not own drops to the owner first: the host always runs
// as the root folder's owner.
bool SpawnHost(const fs::path& root, const fs::path& program, uid_t owner) {
    bool drop = ::geteuid() == 0 && owner != 0;
    gid_t group = 0;
    if (drop) {
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0) return false;
        group = info.st_gid;
        if (const passwd* user = ::getpwuid(owner)) group = user->pw_gid;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls run.
    std::string programText = program.string();
    std::string rootText = root.string();
    std::string readyFd = "3";
    std::vector<char*> argv = {programText.data(), const_cast<char*>("--root"),
                               rootText.data(),    const_cast<char*>("--ready-fd"),
                               readyFd.data(),     nullptr};
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int ready = ::fcntl(writeEnd.Get(), F_DUPFD, 10);
        int null = ::open("/dev/null", O_RDWR);
        if (ready < 0 || null < 0) ::_exit(1);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(ready, 3);
        ::close_range(4, ~0u, 0);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(owner) != 0))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    writeEnd.Reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The host writes one byte once it listens; the pipe closes without one when it could not.
    pollfd pfd{readEnd.Get(), POLLIN, 0};
    std::int64_t deadline = MonotonicNowNs() + kStartLimitMs * 1'000'000;
    for (;;) {
        int left = static_cast<int>((deadline - MonotonicNowNs()) / 1'000'000);
        if (left <= 0) return false;
        int rc = ::poll(&pfd, 1, left);
        if (rc > 0) break;
        if (rc < 0 && errno != EINTR) return false;
    }
    char byte;
    return ::read(readEnd.Get(), &byte, 1) == 1;
}

}  // namespace

fs::path SocketPath(const fs::path& root) { return root / "syshost.sock"; }
fs::path LockPath(const fs::path& root) { return root / "syshost.lock"; }
fs::path StartLockPath(const fs::path& root) { return root / "syshost.start.lock"; }
fs::path LogPath(const fs::path& root) { return root / "syshost.log"; }

fs::path FindSyshostProgram() {
    if (const char* env = std::getenv("KAVIRA_SYSHOST"); env != nullptr && *env != '\0')
        return IsExecutable(env) ? fs::path(env) : fs::path();
    fs::path own = OwnProgramFolder();
    std::vector<fs::path> candidates;
    if (!own.empty()) {
        candidates.push_back(own / "syshost");
        candidates.push_back(own.parent_path() / "bin" / "syshost");
    }
#ifdef KAVIRA_BIN_DIR
    candidates.push_back(fs::path(KAVIRA_BIN_DIR) / "syshost");
#endif
    for (const auto& candidate : candidates)
        if (IsExecutable(candidate)) return candidate;
    return {};
}

UniqueFd OpenOwnedFile(const fs::path& path, uid_t owner, int flags, mode_t mode) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
        if (!fd) {
            if (errno != ELOOP && errno != EACCES) return {};
        } else {
            struct stat info {};
            if (::fstat(fd.Get(), &info) != 0) return {};
            if (S_ISREG(info.st_mode) && info.st_uid == owner) {
                if ((info.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) return {};
                ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_size == 0 &&
                ::geteuid() == 0) {
                // Root made it just now for the owner.
                if (::fchown(fd.Get(), owner, static_cast<gid_t>(-1)) != 0 || ::fchmod(fd.Get(), mode) != 0)
                    return {};
                ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
        }
        // Someone else's file (or a link) in the owner's place: it goes, and the owner's is made.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {};
    }
    errno = EEXIST;
    return {};
}

bool RootOwner(const fs::path& root, uid_t& owner) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    owner = info.st_uid;
    return true;
}

UniqueFd ConnectToHost(const fs::path& root, uid_t owner) {
    UniqueFd fd = ConnectSeqpacket(SocketPath(root));
    if (!fd) return fd;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return {};
    if (cred.uid != owner) {
        // Whoever listens there is not the root's host.
        errno = EPERM;
        return {};
    }
    return fd;
}

UniqueFd ConnectOrStart(const fs::path& root) {
    uid_t owner = 0;
    if (!RootOwner(root, owner)) {
        errno = ENOENT;
        return {};
    }
    UniqueFd fd = ConnectToHost(root, owner);
    if (fd) return fd;
    if (::geteuid() != owner && ::geteuid() != 0) {
        // Only the root's owner (or root) starts its host; everyone else finds it running or not at all.
        if (errno != EPERM) errno = EHOSTDOWN;
        return {};
    }
    // No host, or an impostor's socket: a host started now replaces the socket under its lock.
    // One starter at a time; whoever comes second finds the host the first one started.
    UniqueFd lock = OpenOwnedFile(StartLockPath(root), owner, O_RDWR, 0600);
    if (!lock) return {};
    std::int64_t deadline = MonotonicNowNs() + kStartLimitMs * 1'000'000;
    while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return {};
        if (MonotonicNowNs() > deadline) {
            errno = ETIMEDOUT;
            return {};
        }
        ::usleep(2000);
    }
    fd = ConnectToHost(root, owner);
    if (fd) return fd;
    fs::path program = FindSyshostProgram();
    if (program.empty()) {
        errno = ENOENT;
        return {};
    }
    if (!SpawnHost(root, program, owner)) {
        errno = ECONNREFUSED;
        return {};
    }
    return ConnectToHost(root, owner);
}

bool HostRunning(const fs::path& root) {
    UniqueFd lock(::open(LockPath(root).c_str(), O_RDONLY | O_CLOEXEC));
    uid_t owner = 0;
    // Only the host's own user may open its lock: the others ask its socket.
    if (!lock) return errno == EACCES && RootOwner(root, owner) && ConnectToHost(root, owner);
    if (::flock(lock.Get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

bool StopHost(const fs::path& root, int timeoutMs) {
    std::int64_t deadline = MonotonicNowNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
    uid_t owner = 0;
    UniqueFd fd = RootOwner(root, owner) ? ConnectToHost(root, owner) : UniqueFd();
    if (fd) {
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        MessageWriter hello(Request::Hello);
        hello.PutU32(kProtocolVersion).PutU32(0).PutU32(static_cast<std::uint32_t>(Role::Control));
        ReceivedMessage reply;
        if (SendMessage(fd.Get(), hello.Bytes()) && ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
            MessageWriter stop(Request::Stop);
            if (SendMessage(fd.Get(), stop.Bytes())) {
                // The host answers, and closes every connection as it ends; or it refuses.
                if (ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
                    MessageReader in(reply.bytes.data(), reply.bytes.size());
                    if (in.GetU32() != 0) return false;
                }
                while (ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
                }
            }
        }
    }
    while (HostRunning(root)) {
        if (MonotonicNowNs() > deadline) return false;
        ::usleep(1000);
    }
    return true;
}

}  // namespace syshost
