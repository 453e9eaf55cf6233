// Counting the sleeps of the processes on a road, as the kernel counts them: every time one of their
// threads blocks (a read of a socket, a wait on a futex or an event) its voluntary context switch count
// goes up by one, and every such sleep ends with a wake-up. The count over many round trips divided by
// their number is the road's wake-ups per round trip; idle threads that wake on their own time-outs add
// a little, which a few thousand round trips make small. Not a benchmark itself.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/thread_activity.h"

namespace bench {

// The voluntary context switches of every thread of `pid` that runs now, but the simulator's: its
// threads (named "kvsim-...") play the hardware and the hand that puts a card in, not the road.
inline std::uint64_t Sleeps(pid_t pid) {
    std::uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("kvsim-", 0) == 0) continue;
        total += testing_support::WakesIn(task);
    }
    ::closedir(folder);
    return total;
}

// Every process whose environment names `root` as its machine (KAVIRA_ROOT=root): the system host and
// the programs it started for that root.
inline std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
    const std::string wanted = "KAVIRA_ROOT=" + root;
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        std::ifstream file(std::string("/proc/") + entry->d_name + "/environ", std::ios::binary);
        std::string variable;
        while (std::getline(file, variable, '\0'))
            if (variable == wanted) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    ::closedir(proc);
    return found;
}

// The sleeps per round trip of this process and of `others`, each by its name, and their sum.
struct Wakeups {
    double total = -1;  // negative when a round trip failed
    std::string byProcess;  // "name 2.0, name 3.1"
};

inline std::string ProcessName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name.empty() ? std::to_string(pid) : name;
}

// Runs `roundTrip` `count` times and counts the sleeps of this process and of `others` meanwhile.
inline Wakeups CountWakeups(const std::vector<pid_t>& others, int count, const std::function<bool()>& roundTrip) {
    std::vector<pid_t> pids{::getpid()};
    pids.insert(pids.end(), others.begin(), others.end());
    Wakeups result;
    for (int i = 0; i < 50; ++i)  // every thread on the road has run once before the count starts
        if (!roundTrip()) return result;
    std::vector<std::uint64_t> before;
    for (pid_t pid : pids) before.push_back(Sleeps(pid));
    for (int i = 0; i < count; ++i)
        if (!roundTrip()) return result;
    result.total = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const double each = static_cast<double>(Sleeps(pids[i]) - before[i]) / count;
        result.total += each;
        char text[96];
        std::snprintf(text, sizeof text, "%s%s %.1f", result.byProcess.empty() ? "" : ", ",
                      i == 0 ? "caller" : ProcessName(pids[i]).c_str(), each);
        result.byProcess += text;
    }
    return result;
}

}  // namespace bench
