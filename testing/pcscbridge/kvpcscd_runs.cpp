#include "testing/pcscbridge/kvpcscd_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/child_wait.h"

extern char** environ;

namespace pcscbridge::testing {

namespace {

std::vector<char*> Arguments(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The fields of /proc/<pid>/stat after the program's name (which may hold blanks); empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text(std::istreambuf_iterator<char>(file), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& command, const std::string& input,
                         std::chrono::seconds bound, const std::vector<std::string>& environment) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    // Everything the child needs is made before the fork: the child of a process with threads may
    // only make async-signal-safe calls (an allocation may wait for good on a lock another thread held).
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const std::string& added) { return added.rfind(name, 0) == 0; });
        if (!replaced) variables.push_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    const std::vector<char*> envp = Arguments(variables);
    const std::vector<char*> argv = Arguments(command);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::setpgid(0, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(-pid, SIGKILL);
            result.output += "\n(killed at the bound)";
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Its output ended (or it was killed at the bound): what is left is its end.
    const int status = testing_support::WaitForChild(pid, command.front(), std::chrono::seconds(10));
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& command, const std::string& log) {
    auto argv = Arguments(command);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // so that Stop reaches the group even before the child set it
}

BackgroundCommand::~BackgroundCommand() { Stop(); }

int BackgroundCommand::Stop(std::chrono::seconds bound) {
    if (pid_ <= 0) return status_;
    ::kill(-pid_, SIGTERM);
    // One that does not end by the bound is killed (its status then says SIGKILL).
    const int status = testing_support::WaitChildWithin(pid_, bound).value_or(SIGKILL);
    ::kill(-pid_, SIGKILL);  // whatever of the group is left
    pid_ = -1;
    return status_ = status;
}

pid_t ChildNamed(pid_t parent, const std::string& name) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        if (file.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(file));
        std::ifstream comm(entry.path() / "comm");
        std::string program;
        std::getline(comm, program);
        if (program != name) continue;
        const auto fields = StatFields(pid);
        if (fields.size() > 1 && std::stol(fields[1]) == parent) return pid;
    }
    return 0;
}

std::chrono::milliseconds CpuTime(pid_t pid) {
    const auto fields = StatFields(pid);
    // utime and stime: the 14th and 15th fields of the line, the 12th and 13th after the name.
    if (fields.size() < 13) return std::chrono::milliseconds(-1);
    const long ticks = std::stol(fields[11]) + std::stol(fields[12]);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace pcscbridge::testing
