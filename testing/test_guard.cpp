#include "testing/test_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include "testing/child_process.h"
#include "testing/child_wait.h"

namespace testing_support {
namespace {

std::mutex g_mutex;
bool g_tried = false;
int g_guard = -1;  // the write end of the guard's pipe; -1: no guard

// Starts kvtestguard with the pipe's read end as its standard input; true once its first process
// (which leaves the test's process tree by forking the guard proper) has ended.
bool SpawnGuard(const std::string& token, int readEnd) {
    const std::string program = (ChildProcess::OwnFolder() / "kvtestguard").string();
    if (::access(program.c_str(), X_OK) != 0) return false;
    std::string test = std::to_string(::getpid());
    std::string tokenText = token;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--test"), test.data(),
                    const_cast<char*>("--token"), tokenText.data(), nullptr};
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd, 0);
    // Never the test runner's output pipes: the runner waits for those to close.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: a runner that kills the test's process group leaves the guard.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return false;
    return WaitChildWithin(pid, std::chrono::seconds(10)).has_value();
}

void Send(char kind, const std::filesystem::path& root) {
    std::lock_guard lock(g_mutex);
    if (g_guard < 0) return;
    const std::string line = kind + root.string() + "\n";
    ssize_t ignored = ::write(g_guard, line.data(), line.size());
    (void)ignored;
}

}  // namespace

void GuardThisTest() {
    std::lock_guard lock(g_mutex);
    if (g_tried) return;
    g_tried = true;
    if (std::getenv(kTestGuardVariable) != nullptr) return;  // a process of a guarded test
    if (::testing::UnitTest::GetInstance()->total_test_count() == 0) return;  // not a test program
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string token =
        std::to_string(::getpid()) + "." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const bool started = SpawnGuard(token, fds[0]);
    ::close(fds[0]);
    if (!started) {
        ::close(fds[1]);
        return;
    }
    g_guard = fds[1];
    ::setenv(kTestGuardVariable, token.c_str(), 1);
}

void GuardRoot(const std::filesystem::path& root) {
    GuardThisTest();
    Send('+', root);
}

void UnguardRoot(const std::filesystem::path& root) { Send('-', root); }

}  // namespace testing_support
