#include "platform/setup/tools/setup_child.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/setup/tools/child_output.h"
#include "platform/setup/tools/setup_common.h"

namespace kavira_setup {
namespace {

constexpr auto kProgramWait = std::chrono::seconds(60);
// How long the work a run does inside another user's root as him may take (its copies, the service's
// registration and the host's start, each bounded as well).
constexpr auto kRootWorkWait = std::chrono::seconds(600);

// Becomes the root's owner for good, with the environment a program of his root needs and nothing of
// the caller's (its home, its display, its settings), working in the root's folder as opened. The
// root's programs find the root by its name (KAVIRA_ROOT): it must still name that folder once he may
// change it no more than he could himself.
bool BecomeOwner(const RunAs& owner, const Folder& root) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) {
        std::fprintf(stderr, "kavira-setup: cannot become the root's owner (uid %u)\n", static_cast<unsigned>(owner.uid));
        return false;
    }
    if (::clearenv() != 0 || ::fchdir(root.Fd()) != 0) return false;
    if (!NameStillNamesRoot(root)) {
        std::fprintf(stderr, "kavira-setup: %s no longer names the root folder opened for this run: nothing done\n",
                     root.Path().c_str());
        return false;
    }
    return ::setenv("KAVIRA_ROOT", root.Path().c_str(), 1) == 0 && ::setenv("HOME", owner.home.c_str(), 1) == 0 &&
           ::setenv("USER", owner.name.c_str(), 1) == 0 && ::setenv("LOGNAME", owner.name.c_str(), 1) == 0 &&
           ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1) == 0;
}

// Closes every descriptor from 3 on but `keep` (a negative one keeps none).
void CloseAllBut(int keep) {
    if (keep < 3) {
        ::close_range(3, ~0U, 0);
        return;
    }
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// What a child that became another user writes is his to choose, and programs he left behind may hold
// its pipes open or write on without end: it is shown on this process's own output and error with its
// control characters escaped, at most this much of each, and read no longer than this after the child
// ended, never waiting on a pipe that has nothing.
constexpr std::size_t kChildOutputLimit = 64 * 1024;
constexpr auto kOutputAfterEnd = std::chrono::seconds(2);

// Waits for a child, at most `bound`, showing what it writes to `outputs` meanwhile: its exit code, -1
// when it did not end (it is killed, with its process group) or ended by a signal.
int WaitFor(pid_t child, std::chrono::seconds bound, const std::string& what, std::vector<ChildStream> outputs = {}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            for (auto& output : outputs) output.End();
            std::fprintf(stderr, "kavira-setup: %s did not end within %lld s\n", what.c_str(),
                         static_cast<long long>(bound.count()));
            return -1;
        }
        ShowReady(outputs, 20);
    }
    // What the child wrote before it ended; a program it left behind that holds the pipes keeps them no
    // longer than this.
    const auto drained = std::chrono::steady_clock::now() + kOutputAfterEnd;
    while (ShowReady(outputs, 20) && std::chrono::steady_clock::now() < drained) {
    }
    for (auto& output : outputs) output.End();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunAs RootsOwner(const Folder& root) {
    struct stat info {};
    if (::geteuid() != 0 || root.Owner() == 0 || ::fstat(root.Fd(), &info) != 0) return {};
    const passwd* user = ::getpwuid(root.Owner());
    return {.drop = true,
            .uid = root.Owner(),
            .gid = user != nullptr ? user->pw_gid : info.st_gid,
            .name = user != nullptr ? user->pw_name : std::to_string(root.Owner()),
            .home = user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0' ? user->pw_dir : "/"};
}

int Run(const std::vector<std::string>& command, int folderFd, const std::string& name) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (folderFd >= 0) {
            // Open across the start: a script's interpreter reads it through the folder's descriptor.
            if (::dup2(folderFd, 3) != 3) ::_exit(127);
            CloseAllBut(3);
            ::execveat(3, name.c_str(), argv.data(), environ, AT_SYMLINK_NOFOLLOW);
            ::_exit(127);
        }
        CloseAllBut(-1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return WaitFor(child, kProgramWait, command[0]);
}

int InRoot(const RunAs& owner, const Folder& root, const std::function<int()>& work) {
    if (!owner.drop) return work();
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (::setsid() < 0 || null < 0 || ::dup2(null, 0) != 0 || ::dup2(out[1], 1) != 1 || ::dup2(err[1], 2) != 2)
            ::_exit(code);
        CloseAllBut(root.Fd());
        if (BecomeOwner(owner, root)) code = work();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (child < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return 1;
    }
    std::vector<ChildStream> outputs;
    outputs.emplace_back(out[0], stdout, kChildOutputLimit);
    outputs.emplace_back(err[0], stderr, kChildOutputLimit);
    const int code = WaitFor(child, kRootWorkWait, "the work in the root as its owner (uid " + std::to_string(owner.uid) + ")",
                             std::move(outputs));
    return code < 0 ? 1 : code;
}

}  // namespace kavira_setup
