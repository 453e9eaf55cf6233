#include "platform/client/host/syshost_launcher.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/root_files.h"
#include "platform/base/user_identity.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"

namespace syshost {
namespace {

namespace fs = std::filesystem;

// The login name of a user, or the number when it has none.
std::string UserName(uid_t uid) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(uid);
}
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

fs::path SocketPath(const fs::path& root) { return root / platform::kHostSocketFile; }
fs::path LockPath(const fs::path& root) { return root / platform::kHostLockFile; }
fs::path StartLockPath(const fs::path& root) { return root / platform::kHostStartLockFile; }
fs::path LogPath(const fs::path& root) { return root / platform::kHostLogFolder / platform::kHostLogFile; }

fs::path FindSyshostProgram() {
    if (const char* env = std::getenv("KAVIRA_SYSHOST"); env != nullptr && *env != '\0')
        return IsExecutable(env) ? fs::path(env) : fs::path();
    fs::path own = OwnProgramFolder();
    std::vector<fs::path> candidates;
    if (!own.empty()) {
        candidates.push_back(own / "syshost");
        candidates.push_back(own.parent_path() / "bin" / "syshost");
        // An installed program in bin/ finds the host where the installation keeps it.
        candidates.push_back(own.parent_path() / "libexec" / "kavira" / "syshost");
    }
#ifdef KAVIRA_BIN_DIR
    // The build's program folder only for this library as built there: an installed or copied one never
    // starts a program from where the suite was built.
    Dl_info self{};
    std::error_code error;
    if (::dladdr(reinterpret_cast<const void*>(&FindSyshostProgram), &self) != 0 && self.dli_fname != nullptr &&
        fs::equivalent(fs::path(self.dli_fname).parent_path(), KAVIRA_BIN_DIR, error))
        candidates.push_back(fs::path(KAVIRA_BIN_DIR) / "syshost");
#endif
    for (const auto& candidate : candidates)
        if (IsExecutable(candidate)) return candidate;
    return {};
}

UniqueFd OpenHostFile(const fs::path& root, const char* name, int flags, mode_t mode, std::string& why) {
    platform::TrustedOpen how;
    how.flags = flags;
    how.createMode = mode;
    how.closeToOthers = true;
    return platform::OpenTrustedFile(root, name, how, why);
}

namespace {

// The log's folder: the owner's alone, so the log in it is safe even where others may rename the
// root's own entries; the root's safety is the host's to judge, and to say in this log.
UniqueFd OpenHostLogFolder(const fs::path& root, std::string& why) {
    platform::TrustedOpen folderHow;
    folderHow.flags = O_RDONLY;
    folderHow.createMode = 0755;
    folderHow.directory = true;
    folderHow.closeToOthers = true;
    folderHow.sharedFolderAllowed = true;
    UniqueFd folder = platform::OpenTrustedFile(root, platform::kHostLogFolder, folderHow, why);
    if (!folder && !why.empty()) why = std::string(platform::kHostLogFolder) + ": " + why;
    return folder;
}

// "syshost.log", "syshost.001.log", ...: the generations as the suite's other log files name them.
std::string HostLogGeneration(int generation) {
    const std::string file = platform::kHostLogFile;
    if (generation == 0) return file;
    char number[16];
    std::snprintf(number, sizeof number, ".%03d", generation);
    const std::size_t dot = file.rfind('.');
    return file.substr(0, dot) + number + file.substr(dot);
}

}  // namespace

void RotateHostLog(const fs::path& root, int generations) {
    std::string why;
    UniqueFd folder = OpenHostLogFolder(root, why);
    if (!folder || generations < 1) return;
    // Failing removals and moves cost old lines only; a name never follows a link.
    ::unlinkat(folder.Get(), HostLogGeneration(generations).c_str(), 0);
    for (int generation = generations; generation >= 1; --generation)
        ::renameat(folder.Get(), HostLogGeneration(generation - 1).c_str(), folder.Get(),
                   HostLogGeneration(generation).c_str());
}

UniqueFd OpenHostLog(const fs::path& root, std::string& why) {
    UniqueFd folder = OpenHostLogFolder(root, why);
    if (!folder) return {};
    struct stat folderInfo {};
    if (::fstat(folder.Get(), &folderInfo) != 0) return {};
    platform::TrustedOpen how;
    how.flags = O_WRONLY | O_APPEND;
    how.createMode = 0644;
    how.closeToOthers = true;
    UniqueFd log = platform::OpenTrustedFile(folder.Get(), folderInfo, platform::kHostLogFile, how, why);
    if (!why.empty()) why = std::string(platform::kHostLogFolder) + "/" + platform::kHostLogFile + ": " + why;
    return log;
}

void WriteLogLine(int fd, std::string_view text) {
    if (fd < 0) return;
    char stamp[64];
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::size_t used = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + used, sizeof stamp - used, ".%03ld [%d] ", static_cast<long>(now.tv_usec / 1000),
                  static_cast<int>(::getpid()));
    std::string line = stamp;
    line.append(text);
    line += '\n';
    // One write, so that lines of several writers never mix.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

bool RootOwner(const fs::path& root, uid_t& owner) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    owner = info.st_uid;
    return true;
}

UniqueFd ConnectToHost(const fs::path& root, uid_t owner, int connectTimeoutMs = -1) {
    UniqueFd fd = ConnectSeqpacket(SocketPath(root), connectTimeoutMs);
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

namespace {

// The root's lock as a look at it opens it: never through a link, never waiting (what stands there may
// be a FIFO of another user's), and only a regular file (anything else is no host's lock: ENOENT).
UniqueFd OpenLock(const fs::path& root) {
    UniqueFd lock(::open(LockPath(root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (lock && (::fstat(lock.Get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        errno = ENOENT;
        return {};
    }
    return lock;
}

// Says in the host's log why a host could not be started; errno stays as it was.
void NoteRefusal(const fs::path& root, const std::string& text) {
    const int error = errno;
    std::string ignored;
    UniqueFd log = OpenHostLog(root, ignored);
    WriteLogLine(log.Get(), text + ": no system host started");
    errno = error;
}

// A host refuses to start where another user made its lock or its log (or the log's folder) first:
// the call that would start it fails at once instead, with the reason in the host's log, or, when
// the log itself is refused, on the caller's standard error. True when one was refused.
bool RefusedHostFiles(const fs::path& root) {
    std::string why;
    UniqueFd log = OpenHostLog(root, why);
    if (!log && !why.empty()) {
        const std::string text = "syshost: refused " + why + ": no system host started\n";
        ssize_t ignored = ::write(2, text.data(), text.size());
        (void)ignored;
        return true;
    }
    UniqueFd lock = OpenHostFile(root, platform::kHostLockFile, O_RDONLY, 0, why);
    if (!lock && !why.empty()) {
        WriteLogLine(log.Get(), std::string("refused ") + platform::kHostLockFile + ": " + why + ": no system host started");
        return true;
    }
    return false;
}

// Whether a host process holds the root's lock (it runs, or is still ending).
bool HostLockHeld(const fs::path& root) {
    UniqueFd lock = OpenLock(root);
    return lock && ::flock(lock.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The same root, however the two paths name it (relative, with a trailing separator, ...).
bool SameRoot(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& path) {
        std::error_code error;
        fs::path full = fs::absolute(path, error).lexically_normal();
        if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
        return full;
    };
    return normal(a) == normal(b);
}

// The host that started this process is gone: the process goes too, and quietly (what it would say
// has nobody to hear it). No exit handler runs: another thread may hold any lock now.
[[noreturn]] void EndWithStartingHost() { ::_exit(1); }

// The connection to the host of `host`'s process, which started this one; the process ends when
// that host no longer serves the root. Other failures (no descriptor left) are the caller's.
UniqueFd ConnectToStartingHost(const fs::path& root, pid_t host) {
    uid_t owner = 0;
    if (!RootOwner(root, owner)) EndWithStartingHost();
    UniqueFd fd = ConnectToHost(root, owner);
    if (!fd) {
        // Nobody listens (the host ended, or is ending and let go of its socket), the socket is gone,
        // or another user's stands there.
        if (errno == ECONNREFUSED || errno == ENOENT || errno == EPERM) EndWithStartingHost();
        return fd;
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return {};
    if (cred.pid != host) EndWithStartingHost();  // a host started after its own
    return fd;
}

}  // namespace

pid_t StartingHost(const fs::path& root) {
    const char* value = std::getenv(kStartingHostVariable);
    if (value == nullptr) return 0;
    char* end = nullptr;
    const long pid = std::strtol(value, &end, 10);
    if (end == value || *end != ':' || pid <= 0 || pid == ::getpid() || !SameRoot(end + 1, root)) return 0;
    return static_cast<pid_t>(pid);
}

void EndIfStartingHostGone(const fs::path& root) {
    if (const pid_t host = StartingHost(root); host != 0) ConnectToStartingHost(root, host);
}

UniqueFd ConnectOrStart(const fs::path& root) {
    if (const pid_t host = StartingHost(root); host != 0) return ConnectToStartingHost(root, host);
    uid_t owner = 0;
    if (!RootOwner(root, owner)) {
        errno = ENOENT;
        return {};
    }
    UniqueFd fd = ConnectToHost(root, owner);
    if (fd) return fd;
    // Another user's socket: served by that user, or one this user may not even connect to (the
    // host's own lets every user in).
    const bool impostor = errno == EPERM || errno == EACCES;
    if (errno == EACCES) errno = EPERM;
    if (::geteuid() != owner && ::geteuid() != 0) {
        // Only the root's owner (or root) starts its host; everyone else finds it running or not at all.
        if (!impostor) errno = EHOSTDOWN;
        return {};
    }
    // A host would refuse a root whose files others may remove or rename: none is started there.
    struct stat folder {};
    if (::stat(root.c_str(), &folder) != 0) return {};
    if (std::string problem = platform::SharedFolderProblem(folder); !problem.empty()) {
        NoteRefusal(root, "root folder refused: " + problem + " (use mode 0755, or 1777 to share it)");
        errno = EACCES;
        return {};
    }
    // No host (or another user's socket, which stays refused). One starter at a time; whoever comes
    // second finds the host the first one started.
    std::string why;
    UniqueFd lock = OpenHostFile(root, platform::kHostStartLockFile, O_RDWR, 0600, why);
    if (!lock) {
        if (!why.empty()) NoteRefusal(root, std::string(platform::kHostStartLockFile) + " refused: " + why);
        return {};
    }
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
    if (RefusedHostFiles(root)) {
        errno = EACCES;
        return {};
    }
    fs::path program = FindSyshostProgram();
    if (program.empty()) {
        errno = ENOENT;
        return {};
    }
    if (!SpawnHost(root, program, owner)) {
        // A host never takes another user's socket over: it refuses to start (and says so in its log).
        // One that found the lock held leaves it to the host that holds it: a host that is still
        // ending, whose end is waited for (EAGAIN), unlike a host that refused the root.
        errno = impostor ? EPERM : HostLockHeld(root) ? EAGAIN : ECONNREFUSED;
        return {};
    }
    return ConnectToHost(root, owner);
}

bool HostRunning(const fs::path& root) {
    UniqueFd lock = OpenLock(root);
    uid_t owner = 0;
    // Only the host's own user may open its lock: the others ask its socket.
    if (!lock) return errno == EACCES && RootOwner(root, owner) && ConnectToHost(root, owner);
    if (::flock(lock.Get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

namespace {

// Which root a tool used, as its notes name it.
std::string WhichRoot(const fs::path& root) {
    const char* named = std::getenv("KAVIRA_ROOT");
    return named != nullptr && *named != '\0' ? "the root " + root.string() + " (named by KAVIRA_ROOT)"
                                               : "the machine-wide root " + root.string() + " (KAVIRA_ROOT is not set)";
}

constexpr const char* kOwnRootHow =
    "\nto use a root of your own, set KAVIRA_ROOT=FOLDER in the environment "
    "('kavira-setup --root FOLDER' sets one up and prints the line)";

}  // namespace

std::string AdministratorsOnlyNote(const fs::path& root, const std::string& what, const std::string& tool) {
    uid_t owner = 0;
    const uid_t self = ::geteuid();
    if (!RootOwner(root, owner) || self == owner || platform::IsPrivilegedUser(self)) return {};
    std::string who = "an administrator";
    std::string as = "as root";
    if (owner != 0) {
        who = "its owner (" + UserName(owner) + ") or an administrator";
        as = "as " + UserName(owner) + " or as root";
    }
    return "only " + who + " may " + what + " " + WhichRoot(root) + ": run " + tool + " " + as +
           ", or use a root of your own" + kOwnRootHow;
}

std::string UnreachableHostNote(const fs::path& root) {
    const std::string which = WhichRoot(root);
    std::string note;
    uid_t owner = 0;
    if (!RootOwner(root, owner)) {
        note = which + " does not exist";
    } else if (::geteuid() != owner && ::geteuid() != 0 && !HostRunning(root)) {
        note = which + " has no system host running, and only its owner (" + UserName(owner) + ") may start it";
    } else {
        return {};
    }
    return note + kOwnRootHow;
}

bool StopHost(const fs::path& root, int timeoutMs) {
    std::int64_t deadline = MonotonicNowNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
    // Each wait on the host gets what is left of the bound: a host that answers slowly, or never ends
    // its answers, keeps no caller past it.
    auto left = [&](int fd) {
        const std::int64_t ms = std::max<std::int64_t>((deadline - MonotonicNowNs()) / 1'000'000, 1);
        timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return MonotonicNowNs() < deadline;
    };
    uid_t owner = 0;
    UniqueFd fd = RootOwner(root, owner) ? ConnectToHost(root, owner, timeoutMs) : UniqueFd();
    if (fd && left(fd.Get())) {
        MessageWriter hello(Request::Hello);
        hello.PutU32(kProtocolVersion).PutU32(0).PutU32(static_cast<std::uint32_t>(Role::Control));
        ReceivedMessage reply;
        if (SendMessage(fd.Get(), hello.Bytes()) && left(fd.Get()) && ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok &&
            left(fd.Get())) {
            MessageWriter stop(Request::Stop);
            if (SendMessage(fd.Get(), stop.Bytes()) && left(fd.Get())) {
                // The host answers, and closes every connection as it ends; or it refuses.
                if (ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
                    MessageReader in(reply.bytes.data(), reply.bytes.size());
                    if (in.GetU32() != 0) return false;
                }
                while (left(fd.Get()) && ReceiveMessage(fd.Get(), reply) == ReceiveResult::Ok) {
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
