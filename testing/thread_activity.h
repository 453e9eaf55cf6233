// How often a thread woke and how much CPU it used, from /proc: a thread blocked in a wait that has
// no slices sleeps (no voluntary switches), and one that spins on a wait that ends at once burns CPU.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

struct ThreadActivity {
    std::uint64_t wakes = 0;     // voluntary context switches
    std::uint64_t cpuTicks = 0;  // user and system time, in clock ticks
    char state = '?';            // 'S' while it sleeps in a wait
};

// The voluntary context switches of a thread from its /proc task folder; 0 when it is gone.
inline std::uint64_t WakesIn(const std::string& task) {
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    return 0;
}

// The thread `tid` of process `pid` (this process by default); zeros when it is gone.
inline ThreadActivity ActivityOf(pid_t tid, pid_t pid = ::getpid()) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    ThreadActivity activity;
    activity.wakes = WakesIn(task);
    std::ifstream statFile(task + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return activity;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    if (close + 2 < stat.size()) activity.state = stat[close + 2];
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number == 14 || number == 15) activity.cpuTicks += std::stoull(field);
    return activity;
}

// What the thread did over `span` (about a second is enough to see a wait that wakes in slices).
inline ThreadActivity ActivityOver(pid_t tid, pid_t pid = ::getpid(),
                                   std::chrono::milliseconds span = std::chrono::milliseconds(1000)) {
    const ThreadActivity before = ActivityOf(tid, pid);
    std::this_thread::sleep_for(span);
    const ThreadActivity after = ActivityOf(tid, pid);
    return {after.wakes - before.wakes, after.cpuTicks - before.cpuTicks, after.state};
}

// The voluntary context switches of every thread of process `pid` that runs now: how often its
// threads slept, each sleep ending with a wake-up. 0 when the process is gone.
inline std::uint64_t WakesOf(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code gone;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
        total += WakesIn(entry.path().string());
    return total;
}

// The ids of this process's threads.
inline std::set<pid_t> ThreadIds() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

}  // namespace testing_support
