/*
 * Takes a Windows command line's program to a running process and reports its end. Expanding
 * variables, finding the file and spawning it are separate steps that the caller chains; only the
 * spawn checks who may write the file. A pid given to the reapers gets a thread blocked in
 * waitpid, which posts the wait status to the host's loop. One mutex guards the thread map, the
 * live set and the stop flag, which those threads share with the loop.
 */
#include "syshost/program_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/root_files.h"
#include "platform/base/text_case.h"

namespace syshost {

namespace fs = std::filesystem;

std::string ExpandWindowsVariables(const std::string& text) {
    static const std::pair<const char*, const char*> known[] = {
        {"%SYSTEMROOT%", "C:\\Windows"},
        {"%WINDIR%", "C:\\Windows"},
        {"%SYSTEMDRIVE%", "C:"},
        {"%PROGRAMFILES%", "C:\\Program Files"},
        {"%PROGRAMFILES(X86)%", "C:\\Program Files (x86)"},
    };
    std::string out = text;
    // The search ignores case but the replacement is made in the original text, so the rest keeps
    // its spelling: "%windir%\Temp" becomes "C:\Windows\Temp". No value holds a percent sign, so
    // each replacement uses up two of them and the loop ends.
    for (const auto& [name, value] : known) {
        for (size_t at = platform::ToUpperCase(out).find(name); at != std::string::npos;
             at = platform::ToUpperCase(out).find(name, at))
            out.replace(at, std::strlen(name), value);
    }
    return out;
}

std::optional<fs::path> ProgramFile(const std::string& program) {
    std::error_code ec;
    if (program.starts_with("/")) {
        if (fs::is_regular_file(program, ec)) return fs::path(program);
        return std::nullopt;
    }
    auto mapped = platform::MapWindowsPath(program);
    if (!mapped) return std::nullopt;
    if (fs::is_regular_file(*mapped, ec)) return mapped;
    const std::string name = mapped->filename().string();
    // "C:\a\x.exe" that is no file is tried once more as "C:\a\x". A file named just ".exe" is
    // left alone, since cutting it would leave only its folder.
    if (name.size() > 4 && platform::ToUpperCase(name.substr(name.size() - 4)) == ".EXE") {
        auto bare = platform::MapWindowsPath(program.substr(0, program.size() - 4));
        if (bare && fs::is_regular_file(*bare, ec)) return bare;
    }
    return std::nullopt;
}

std::uint32_t SpawnProgram(const fs::path& program, std::vector<std::string> argv, std::vector<std::string> environment,
                           pid_t& pid, std::string& refused) {
    // Checked one component at a time without following links: nobody but the owner (or root) can
    // change any folder of the checked path, so the file started by that path is the one checked.
    refused.clear();
    // errno is read right after the failed check, before another call can overwrite it.
    if (!platform::OpenRootProgramFile(program, refused)) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    // The pointers lead into the by-value parameters, which live until the return. Both arrays
    // need the closing null, by which posix_spawn finds their end.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // The program's standard streams lead nowhere: it talks to the host, never to whoever started it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set has no effect, and a SIGPIPE ignored in the host would stay
    // ignored in the program.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (result != 0) return result == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

void ProcessReapers::Watch(Host& host, pid_t pid, std::function<void(int waitStatus)> ended) {
    std::lock_guard lock(mutex_);
    live_.insert(pid);
    // The lock is held while the thread starts, so even a process that ends at once cannot be
    // reported before its thread is in the map for Join to find.
    threads_[pid] = std::thread([this, &host, pid, ended = std::move(ended)] {
        int waitStatus = 0;
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(mutex_);
        live_.erase(pid);
        // The flag is tested and the post made under one lock: once KillAll has set it, no further
        // end is posted.
        if (!stopping_)
            host.Post([this, pid, waitStatus, ended] {
                // A thread cannot join itself, so the loop does it.
                Join(pid);
                ended(waitStatus);
            });
    });
}

void ProcessReapers::Join(pid_t pid) {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (auto it = threads_.find(pid); it != threads_.end()) {
            thread = std::move(it->second);
            threads_.erase(it);
        }
    }
    if (thread.joinable()) thread.join();
}

void ProcessReapers::KillAll() {
    std::map<pid_t, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (pid_t pid : live_) ::kill(pid, SIGKILL);
        threads.swap(threads_);
    }
    // Joined without the lock, because each thread takes the mutex after waitpid; holding it here
    // would deadlock. A second call finds an empty map.
    for (auto& [pid, thread] : threads)
        if (thread.joinable()) thread.join();
}

}  // namespace syshost
