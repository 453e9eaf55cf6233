// kvtestguard --test <pid> --token <token>: the guard of one test process (testing/test_guard.h).
// Its standard input is a pipe whose other end only the test process holds; the test writes the
// roots it makes ("+<root>") and removes ("-<root>") there. When the pipe closes (the test process
// is gone, however it ended), the guard kills every process that carries the token in its
// environment or names one of the test's roots as its KAVIRA_ROOT, until none is left, then
// removes those roots and the test's local users ("kvt<pid>x<n>", only when it runs as root).
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_guard.h"

namespace {

namespace fs = std::filesystem;

// Reads the roots the test names until the test process is gone.
std::set<std::string> FollowTheTest() {
    std::set<std::string> roots;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.size() < 2) continue;
            if (line[0] == '+') roots.insert(line.substr(1));
            else if (line[0] == '-') roots.erase(line.substr(1));
        }
    }
    return roots;
}

// True when the process's environment (as it was started) holds one of `entries`.
bool Carries(const std::string& pid, const std::vector<std::string>& entries) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        for (const std::string& wanted : entries)
            if (entry == wanted) return true;
    return false;
}

// Kills the marked processes, looking again until a look finds none (what a dying process started
// meanwhile is found by the next look). Bounded: a process that cannot be killed is left.
void KillMarked(const std::vector<std::string>& entries) {
    const std::string self = std::to_string(::getpid());
    for (int look = 0; look < 200; ++look) {
        int found = 0;
        std::error_code error;
        for (const auto& item : fs::directory_iterator("/proc", error)) {
            const std::string pid = item.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
            if (!Carries(pid, entries)) continue;
            ::kill(std::stoi(pid), SIGKILL);
            ++found;
        }
        if (found == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Run(const char* tool, const std::string& name) {
    char* argv[] = {const_cast<char*>(tool), const_cast<char*>(name.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool, nullptr, nullptr, argv, envp) != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The local users and groups the test made for a second user (testing/system_users.cpp).
void RemoveUsers(const std::string& test) {
    if (::geteuid() != 0) return;
    const std::regex mine("kvt" + test + "x[0-9]+");
    for (const auto& [database, tool] : {std::pair{"/etc/passwd", "/usr/sbin/userdel"},
                                         std::pair{"/etc/group", "/usr/sbin/groupdel"}}) {
        std::vector<std::string> names;
        std::ifstream in(database);
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find(':'));
            if (std::regex_match(name, mine)) names.push_back(name);
        }
        for (const std::string& name : names) Run(tool, name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string test, token;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--test") == 0) test = argv[i + 1];
        else if (std::strcmp(argv[i], "--token") == 0) token = argv[i + 1];
    }
    if (test.empty() || test.find_first_not_of("0123456789") != std::string::npos || token.empty()) return 2;
    // The guard proper leaves the test's process tree (its first process ends at once), so that a
    // runner that kills the tree of a test that ran out of time does not find it.
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) ::_exit(0);

    const std::set<std::string> roots = FollowTheTest();
    std::vector<std::string> entries = {std::string(testing_support::kTestGuardVariable) + "=" + token};
    for (const std::string& root : roots) entries.push_back("KAVIRA_ROOT=" + root);
    KillMarked(entries);
    RemoveUsers(test);
    // Only the test's own temporary roots: with the root gone, a host that somehow escaped the
    // marks ends by itself (it watches its root).
    for (const std::string& root : roots) {
        const fs::path path(root);
        if (!path.is_absolute() || path.filename().string().rfind("kavira-root-", 0) != 0) continue;
        std::error_code error;
        fs::remove_all(path, error);
    }
    return 0;
}
