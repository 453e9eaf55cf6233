// The test guard (testing/test_guard.h): a test process killed in the middle, as a test runner kills
// one that ran out of time, leaves nothing of what it started running, and its root is removed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/test_guard.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::Eventually;

// The processes (other than `except`) whose environment names `root` as their root.
std::vector<int> ProcessesOfRoot(const fs::path& root, int except) {
    const std::string wanted = "KAVIRA_ROOT=" + root.string();
    std::vector<int> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
        std::ifstream in(item.path() / "environ", std::ios::binary);
        for (std::string entry; std::getline(in, entry, '\0');)
            if (entry == wanted) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

TEST(TestGuard, AKilledTestProcessLeavesNothingRunningAndItsRootGoes) {
    std::string folder = (fs::temp_directory_path() / "kvguard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path report = fs::path(folder) / "root";
    // The child is a test process of its own: our guard's token and root are not passed on.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind(std::string(testing_support::kTestGuardVariable) + "=", 0) == 0 ||
            entry.rfind("KAVIRA_ROOT=", 0) == 0)
            continue;
        environment.push_back(entry);
    }
    environment.push_back("GUARDED_CHILD_REPORT=" + report.string());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = (testing_support::ChildProcess::OwnFolder() / "guarded_test_child").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    bool ended = false;
    EXPECT_TRUE(Eventually([&] {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        return ended || fs::exists(report);
    }));
    ASSERT_FALSE(ended) << "the child test ended by itself, status " << status;
    fs::path root;
    std::ifstream(report) >> root;
    ASSERT_FALSE(root.empty());
    // Its host, its helper and the daemon of its own session (which may still be starting: its
    // environment cannot be read in the middle of its program's start).
    EXPECT_TRUE(Eventually([&] { return ProcessesOfRoot(root, child).size() >= 3; }))
        << ProcessesOfRoot(root, child).size();

    testing_support::StopChild(child, "the guarded child test", SIGKILL);
    EXPECT_TRUE(Eventually([&] { return ProcessesOfRoot(root, child).empty() && !fs::exists(root); }))
        << ProcessesOfRoot(root, child).size() << " processes left; root " << (fs::exists(root) ? "left" : "gone");
    for (int pid : ProcessesOfRoot(root, child)) ::kill(pid, SIGKILL);
    fs::remove_all(folder);
}

}  // namespace
