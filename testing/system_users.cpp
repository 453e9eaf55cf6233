#include "testing/system_users.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// Runs a tool of the user database; tries again while another process holds its lock.
bool RunTool(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    for (int attempt = 0; attempt < 50; ++attempt) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        // 10: the user database is locked by another process (useradd and userdel alike).
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 10) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + attempt * 5));
    }
    return false;
}

}  // namespace

SystemUsers::SystemUsers(int count) {
    if (::geteuid() != 0) return;
    static std::atomic<int> serial{0};
    ok_ = true;
    for (int i = 0; i < count; ++i) {
        User user;
        user.name = "kvt" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
        if (!RunTool({"/usr/sbin/useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", user.name})) {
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
