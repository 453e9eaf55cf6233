#include "platform/client/processes/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/handle_table.h"

extern char** environ;

namespace platform::client {
namespace {

// A child this process started, reaped the moment it ends: a thread watches every running child
// and collects its exit status, so no ended child stays a zombie, whether its handles are kept,
// closed or never asked. The handles of the child share this record.
struct ChildState {
    pid_t pid = 0;
    bool ended = false;
    DWORD code = 0;
};

// What this process knows of its children beyond their handles: the running ones with the
// descriptor the reaper watches, and codes given to TerminateProcess.
struct Children {
    std::mutex mutex;
    std::map<pid_t, std::pair<std::shared_ptr<ChildState>, int>> running;
    std::map<pid_t, DWORD> terminated;
    // Descriptors of children reaped elsewhere than on the reaper's thread: closed by the reaper,
    // which may be polling them right now.
    std::vector<int> toClose;
    int wake = -1;
    bool reaperRunning = false;
    bool reaperStop = false;
    std::thread reaper;
};
Children& TheChildren() {
    static Children* children = new Children();
    return *children;
}

DWORD CodeOfStatus(pid_t pid, int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    Children& c = TheChildren();
    if (auto it = c.terminated.find(pid); it != c.terminated.end()) return it->second;
    if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
    return 1;
}

// Collects the child's status when it has ended. With the lock held.
void ReapLocked(Children& c, ChildState& state) {
    if (state.ended) return;
    auto it = c.running.find(state.pid);
    if (it == c.running.end() || it->second.first.get() != &state) return;
    const int pidfd = it->second.second;
    siginfo_t info{};
    const int got = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (got == 0 && info.si_pid == 0) return;  // still running
    if (got == 0) {
        const int status = info.si_code == CLD_EXITED ? (info.si_status << 8) : info.si_status;
        state.code = CodeOfStatus(state.pid, status);
    }
    // (Collected by someone else's wait for any child: the code is lost, the process is gone.)
    state.ended = true;
    c.terminated.erase(state.pid);
    c.toClose.push_back(pidfd);
    c.running.erase(it);
}

void WakeReaperLocked(Children& c) {
    if (c.wake < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(c.wake, &one, sizeof one);
}

// The reaper's thread: waits for any running child to end, reaps it, and ends when none runs.
void Reap() {
    Children& c = TheChildren();
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ChildState>> states;
    for (;;) {
        {
            std::lock_guard lock(c.mutex);
            for (int fd : c.toClose) ::close(fd);
            c.toClose.clear();
            fds.assign(1, pollfd{c.wake, POLLIN, 0});
            states.clear();
            for (auto& [pid, entry] : c.running) {
                fds.push_back(pollfd{entry.second, POLLIN, 0});
                states.push_back(entry.first);
            }
            if (states.empty() || c.reaperStop) {
                c.reaperRunning = false;
                return;
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(c.wake, &count, sizeof count);
        }
        std::lock_guard lock(c.mutex);
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) ReapLocked(c, *states[i - 1]);
    }
}

// A child just started: watched by the reaper from now on.
std::shared_ptr<ChildState> WatchChild(pid_t pid, int pidfd) {
    const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    if (watched < 0) return state;  // no descriptor left: reaped by its handles' waits alone
    Children& c = TheChildren();
    std::lock_guard lock(c.mutex);
    if (c.wake < 0) c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A record of an earlier child of this pid (reaped elsewhere) gives way.
    if (auto old = c.running.find(pid); old != c.running.end()) {
        old->second.first->ended = true;
        c.toClose.push_back(old->second.second);
        c.running.erase(old);
    }
    c.running[pid] = {state, watched};
    if (c.reaperRunning) {
        WakeReaperLocked(c);
    } else if (!c.reaperStop) {
        // A reaper that found nothing left has ended or is about to.
        if (c.reaper.joinable()) c.reaper.join();
        try {
            c.reaper = std::thread(Reap);
            c.reaperRunning = true;
        } catch (const std::system_error&) {
            // No thread: the child is reaped when a handle of it asks for its code.
        }
    }
    return state;
}

// The reaper ends with this code (the process's end, or the library's unload): children still
// running are then left to the process's own end.
struct ReaperEnd {
    ~ReaperEnd() {
        Children& c = TheChildren();
        std::thread reaper;
        {
            std::lock_guard lock(c.mutex);
            c.reaperStop = true;
            WakeReaperLocked(c);
            reaper = std::move(c.reaper);
        }
        if (reaper.joinable()) reaper.join();
    }
} gReaperEnd;

// The record of a running child of ours, for a handle opened by its id.
std::shared_ptr<ChildState> RunningChild(pid_t pid) {
    Children& c = TheChildren();
    std::lock_guard lock(c.mutex);
    auto it = c.running.find(pid);
    return it == c.running.end() ? nullptr : it->second.first;
}

class ProcessHandle : public HandleObject {
public:
    ProcessHandle(pid_t pid, UniqueFd pidfd, std::shared_ptr<ChildState> child)
        : pid_(pid), pidfd_(std::move(pidfd)), child_(std::move(child)) {}
    HandleType Type() const override { return HandleType::Process; }
    int WaitFd() const override { return pidfd_.Get(); }
    bool Signaled() override {
        pollfd pfd{pidfd_.Get(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }
    pid_t Pid() const { return pid_; }
    int PidFd() const { return pidfd_.Get(); }

    DWORD ExitCode() {
        if (!Signaled()) return STILL_ACTIVE;
        if (child_) {
            Children& c = TheChildren();
            std::lock_guard lock(c.mutex);
            // Ended before the reaper came to it: collected here, and the reaper told.
            if (!child_->ended) {
                ReapLocked(c, *child_);
                WakeReaperLocked(c);
            }
            // Never watched (no descriptor was left for the reaper): collected through this handle.
            if (!child_->ended) {
                siginfo_t info{};
                if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info,
                             WEXITED | WNOHANG) == 0 &&
                    info.si_pid == pid_) {
                    child_->code = CodeOfStatus(pid_, info.si_code == CLD_EXITED ? (info.si_status << 8) : info.si_status);
                    c.terminated.erase(pid_);
                }
                child_->ended = true;
            }
            return child_->code;
        }
        // Not ours: the kernel keeps the exit status while the process waits to be reaped.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        if (std::getline(stat, text)) {
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string field;
            // Field 52 of the line, the 50th after the name.
            for (int i = 0; i < 50 && fields >> field; ++i) {
            }
            if (!field.empty()) return CodeOfStatus(pid_, std::atoi(field.c_str()));
        }
        return 0;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    std::shared_ptr<ChildState> child_;
};

// Called directly: the C library's declarations of these are not usable from C++ everywhere.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

std::shared_ptr<ProcessHandle> ProcessOf(HANDLE handle) {
    auto object = HandleTable::Instance().Get(handle);
    if (!object || object->Type() != HandleType::Process) return nullptr;
    return std::static_pointer_cast<ProcessHandle>(object);
}

std::string ResolveProgram(const std::string& program) {
    namespace fs = std::filesystem;
    std::string path = program;
    bool windows = program.find('\\') != std::string::npos || (program.size() > 1 && program[1] == ':');
    if (windows) {
        auto mapped = platform::MapWindowsPath(program);
        if (!mapped) return {};
        path = mapped->string();
    }
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    if (path.size() > 4 && ::strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0) {
        std::string bare = path.substr(0, path.size() - 4);
        if (fs::exists(bare, ec)) return bare;
    }
    return path;
}

DWORD ErrorOfErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace
}  // namespace platform::client

using namespace platform::client;

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    (void)desiredAccess, (void)inheritHandle;
    if (processId == 0 || processId > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pid_t pid = static_cast<pid_t>(processId);
    platform::UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd) {
        SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorOfErrno(errno));
        return nullptr;
    }
    ::fcntl(pidfd.Get(), F_SETFD, FD_CLOEXEC);
    // A child of ours shares the record its reaper fills in.
    std::shared_ptr<ChildState> child = RunningChild(pid);
    HANDLE handle =
        HandleTable::Instance().Add(std::make_shared<ProcessHandle>(pid, std::move(pidfd), std::move(child)));
    if (handle == nullptr) SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto object = ProcessOf(process);
    if (!object || exitCode == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto object = ProcessOf(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->Signaled()) {
        SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
        return FALSE;
    }
    {
        Children& c = TheChildren();
        std::lock_guard lock(c.mutex);
        c.terminated[object->Pid()] = exitCode;
    }
    if (PidfdSendSignal(object->PidFd(), SIGKILL) != 0) {
        SetLastError(ErrorOfErrno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    auto object = ProcessOf(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(object->Pid());
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
    if (process == nullptr || wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Programs run natively: no 32-bit emulation, no second registry view.
    *wow64 = FALSE;
    return TRUE;
}

namespace platform {

namespace {

// posix_spawn cannot change the user: a plain fork, in whose child only system calls run.
int SpawnAsUser(pid_t& pid, std::uint32_t userId, const std::string& path, const SpawnOptions& options,
                char* const* argv, char* const* envp) {
    if (::geteuid() != 0 && userId != ::geteuid()) return EPERM;
    gid_t groupId = static_cast<gid_t>(userId);
    std::vector<gid_t> groups;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        groupId = found->pw_gid;
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(found->pw_name, groupId, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(found->pw_name, groupId, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
    } else {
        groups.push_back(groupId);
    }
    const bool change = ::geteuid() != userId || ::getegid() != groupId;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        int error = 0;
        if (options.newSession && ::setsid() < 0) error = errno;
        if (error == 0 && options.detachStdio) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) error = errno;
        }
        if (error == 0 && change &&
            (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(groupId) != 0 || ::setuid(userId) != 0))
            error = errno;
        if (error == 0 && !options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) error = errno;
        if (error == 0) {
            // By the descriptor itself: once the user changed, this process may no longer read
            // its own /proc entries.
            if (options.programFd >= 0)
                ::fexecve(options.programFd, argv, envp);
            else
                ::execve(path.c_str(), argv, envp);
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error) && error != 0) {
        ::waitpid(pid, nullptr, 0);
        return error;
    }
    return 0;
}

}  // namespace

HANDLE SpawnProcess(const std::string& program, const std::vector<std::string>& argv, DWORD* processId,
                    const SpawnOptions& options) {
    std::string path =
        options.programFd >= 0 ? "/proc/self/fd/" + std::to_string(options.programFd) : ResolveProgram(program);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{options.programFd >= 0 ? program : path} : argv;
    std::vector<char*> argPointers;
    for (auto& a : args) argPointers.push_back(a.data());
    argPointers.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = options.cleanEnvironment ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = entry;
    }
    for (const auto& entry : options.environment) env[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> envStrings;
    for (auto& [name, entry] : env) envStrings.push_back(entry);
    std::vector<char*> envPointers;
    for (auto& e : envStrings) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    // The child starts with default signal handling whatever the caller changed.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&attributes, flags);
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    if (options.detachStdio) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = options.userId
                 ? SpawnAsUser(pid, *options.userId, path, options, argPointers.data(), envPointers.data())
                 : ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        SetLastError(ErrorOfErrno(rc));
        return nullptr;
    }
    {
        Children& c = TheChildren();
        std::lock_guard lock(c.mutex);
        c.terminated.erase(pid);
    }
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    ::fcntl(pidfd.Get(), F_SETFD, FD_CLOEXEC);
    std::shared_ptr<ChildState> child = WatchChild(pid, pidfd.Get());
    HANDLE handle = HandleTable::Instance().Add(std::make_shared<ProcessHandle>(pid, std::move(pidfd), std::move(child)));
    if (handle == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    if (processId != nullptr) *processId = static_cast<DWORD>(pid);
    return handle;
}

}  // namespace platform

bool platform::GetProcessUserId(DWORD processId, std::uint32_t& userId) {
    if (processId == 0 || processId > 0x7FFFFFFF) return false;
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Uid:" real, effective, saved, file-system uid.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (!(fields >> real >> effective)) return false;
        userId = static_cast<std::uint32_t>(effective);
        return true;
    }
    return false;
}

namespace platform {

std::optional<std::vector<DWORD>> ProcessesOfCurrentRoot() {
    syshost::MessageWriter request(syshost::Request::Processes);
    client::HostReply reply;
    if (!client::CallHost(request, reply) || reply.error != ERROR_SUCCESS) return std::nullopt;
    auto& in = reply.Fields();
    const std::uint32_t count = in.GetU32();
    std::vector<DWORD> pids;
    for (std::uint32_t i = 0; i < count && in.Ok(); ++i) pids.push_back(in.GetU32());
    if (!in.Ok()) return std::nullopt;
    return pids;
}

}  // namespace platform
