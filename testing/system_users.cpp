#include "testing/system_users.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "testing/child_wait.h"

extern char** environ;

namespace testing_support {
namespace {

// Runs a tool of the user database; tries again while another process holds one of its locks. Under
// load (several suites making users at once) a tool gives up on the lock after its own wait, so the
// tries are bounded by time rather than by their number.
// useradd's answer when the name is taken.
constexpr int kNameInUse = 9;

bool RunTool(std::vector<std::string> argv, int* exitCode = nullptr) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int attempt = 0;; ++attempt) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
        // useradd gives up on a lock after 15 s of its own; the bound is for a tool that hangs.
        const std::optional<int> ended = WaitChildWithin(pid, std::chrono::seconds(60));
        if (!ended) return false;
        const int status = *ended;
        if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        // 1: the password file stayed locked through the tool's own wait of 15 s; 10: the group file's
        // lock (useradd and userdel alike).
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10)) return false;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + std::min(attempt, 40) * 5));
    }
}

}  // namespace

SystemUsers::SystemUsers(int count) {
    if (::geteuid() != 0) return;
    static std::atomic<int> serial{0};
    ok_ = true;
    for (int i = 0; i < count; ++i) {
        User user;
        user.name = "kvt" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
        const std::vector<std::string> add{"/usr/sbin/useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", user.name};
        int code = 0;
        bool made = RunTool(add, &code);
        if (!made && code == kNameInUse) {
            // The name carries this process's id: it is a leftover of an earlier process with the
            // same id that was killed before it removed its users. The user's own group may be left
            // alone (killed between the two removals), and it too keeps the name taken.
            RunTool({"/usr/sbin/userdel", user.name});
            RunTool({"/usr/sbin/groupdel", user.name});
            made = RunTool(add);
        }
        if (!made) {
            ok_ = false;
            break;
        }
        users_.push_back(user);
        const passwd* entry = ::getpwnam(user.name.c_str());
        if (entry == nullptr) {
            ok_ = false;
            break;
        }
        users_.back().uid = entry->pw_uid;
        users_.back().gid = entry->pw_gid;
    }
}

SystemUsers::~SystemUsers() {
    for (const User& user : users_) RunTool({"/usr/sbin/userdel", user.name});
}

}  // namespace testing_support
