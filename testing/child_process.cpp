/*
 * Starts helper programs in two ways and looks up processes in /proc. ChildProcess spawns through
 * the platform layer and keeps a handle, which its destructor uses to kill, collect and close.
 * RunForOutput forks and execs directly, and reads the streams back once the child has ended. Both
 * call GuardThisTest before they start anything and resolve a relative program name against the
 * test binary's folder. The functions at the end work from a path or a pid alone, so they need no
 * handle.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "testing/child_wait.h"
#include "testing/test_guard.h"

namespace testing_support {

std::filesystem::path ChildProcess::OwnFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    GuardThisTest();
    std::filesystem::path path = program;
    if (path.is_relative()) path = OwnFolder() / program;
    std::vector<std::string> argv = {path.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    handle_ = platform::SpawnProcess(path.string(), argv, &pid_);
}

// The handle is closed last because Kill still waits on it and reads the exit code through it.
ChildProcess::~ChildProcess() {
    if (handle_ == nullptr) return;
    Kill();
    CloseHandle(handle_);
}

DWORD ChildProcess::Wait(DWORD timeoutMs) {
    if (handle_ == nullptr) return STILL_ACTIVE;
    // The wait's result is not needed: after a time-out the exit code still reads STILL_ACTIVE.
    WaitForSingleObject(handle_, timeoutMs);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(handle_, &code);
    return code;
}

void ChildProcess::Kill() {
    if (handle_ == nullptr) return;
    DWORD code = STILL_ACTIVE;
    // A program that has already ended keeps its own exit code; one still running gets 137.
    if (GetExitCodeProcess(handle_, &code) && code == STILL_ACTIVE) TerminateProcess(handle_, 137);
    WaitForSingleObject(handle_, 10000);
    GetExitCodeProcess(handle_, &code);  // collects it
}

namespace {

// The child wrote through a duplicate of this descriptor and so moved the shared offset to the
// end; without the rewind the read would find nothing.
std::string ReadWhole(int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

}  // namespace

ProgramRun RunForOutput(const std::string& program, const std::vector<std::string>& arguments) {
    GuardThisTest();
    std::filesystem::path path = program;
    if (path.is_relative()) path = ChildProcess::OwnFolder() / program;
    std::vector<std::string> words = {path.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of `words`, which must not change until the exec. The
    // array is built before the fork, so the child allocates nothing.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ProgramRun run;
    // Memory files, unlike pipes, never fill up for want of a reader, so the output can be read
    // after the wait without a deadlock.
    const int out = ::memfd_create("out", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // If a descriptor could not be opened, pid is -1 as for a failed fork: both branches are
    // skipped and exitCode stays -1.
    const pid_t pid = out < 0 || err < 0 || nothing < 0 ? -1 : ::fork();
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so the program keeps just these.
        // _exit skips the exit handlers and stdio buffers inherited from the test.
        if (::dup2(nothing, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid > 0) {
        const int status = WaitForChild(pid, path.filename().string());
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        run.out = ReadWhole(out);
        run.err = ReadWhole(err);
    }
    for (int fd : {out, err, nothing})
        if (fd >= 0) ::close(fd);
    return run;
}

std::uint32_t ProcessOfProgram(const std::filesystem::path& program) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have names of digits only; this passes over entries such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == program)
            return static_cast<std::uint32_t>(std::stoul(name));
    }
    return 0;
}

bool ProcessEndsWithin(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // The program name stands in parentheses and may contain some itself, so the state is
        // found from the last one: "42 (a) b) Z 7" gives "Z". An unreadable stat file counts as
        // ended.
        if (!std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ProcessReapedWithin(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A zombie keeps its /proc entry until its parent waits for it, so this loop lasts longer than
    // ProcessEndsWithin's.
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::uint32_t> ZombieChildrenOf(std::uint32_t parent) {
    std::vector<std::uint32_t> zombies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A process may vanish between the listing and the read; it is passed over.
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string state;
        std::uint32_t ppid = 0;
        if (fields >> state >> ppid && state == "Z" && ppid == parent)
            zombies.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return zombies;
}

}  // namespace testing_support
