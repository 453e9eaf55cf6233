#include "platform/client/syshost_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

bool IsExecutable(const fs::path& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

fs::path OwnProgramFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Starts the host detached from the caller: a new session, standard streams on /dev/null, no
// descriptor of the caller but the ready pipe. Returns after the host said it listens (or ended).
bool SpawnHost(const fs::path& root, const fs::path& program) {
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
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    writeEnd.Reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The host writes one byte once it listens; the pipe closes without one when it could not.
    pollfd pfd{readEnd.Get(), POLLIN, 0};
    std::int64_t deadline = MonotonicNowNs() + 10'000'000'000;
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

UniqueFd ConnectOrStart(const fs::path& root) {
    UniqueFd fd = ConnectSeqpacket(SocketPath(root));
    if (fd) return fd;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        errno = ENOENT;
        return {};
    }
    // One starter at a time; whoever comes second finds the host the first one started.
    UniqueFd lock(::open(StartLockPath(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock) return {};
    while (::flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR) return {};
    fd = ConnectSeqpacket(SocketPath(root));
    if (fd) return fd;
    fs::path program = FindSyshostProgram();
    if (program.empty()) {
        errno = ENOENT;
        return {};
    }
    if (!SpawnHost(root, program)) {
        errno = ECONNREFUSED;
        return {};
    }
    return ConnectSeqpacket(SocketPath(root));
}

bool HostRunning(const fs::path& root) {
    UniqueFd lock(::open(LockPath(root).c_str(), O_RDONLY | O_CLOEXEC));
    if (!lock) return false;
    if (::flock(lock.Get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

bool StopHost(const fs::path& root, int timeoutMs) {
    std::int64_t deadline = MonotonicNowNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
    UniqueFd fd = ConnectSeqpacket(SocketPath(root));
    if (fd) {
        MessageWriter hello(Request::Hello);
        hello.PutU32(kProtocolVersion).PutU32(0).PutU32(static_cast<std::uint32_t>(Role::Control));
        ReceivedMessage reply;
        if (SendMessage(fd.Get(), hello.Bytes()) && ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
            MessageWriter stop(Request::Stop);
            if (SendMessage(fd.Get(), stop.Bytes())) {
                // The host closes every connection as it ends.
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
