// The children a process starts are reaped as they end, whether their handles are kept, closed or
// never asked; their exit codes stay with the handles that remain.
#include "platform/client/processes/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/client/objects/synch.h"

namespace {

// Whether the process of that id is gone or running, not a zombie waiting to be reaped (an id taken
// again by another process counts as gone).
bool NotAZombie(DWORD pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
}

bool ReapedWithin(DWORD pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!NotAZombie(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

HANDLE Start(const char* script, DWORD& pid) {
    return platform::SpawnProcess("/bin/sh", {"/bin/sh", "-c", script}, &pid);
}

TEST(ProcessReaping, AChildIsReapedWhenItEndsAndItsHandleKeepsItsCode) {
    DWORD pid = 0;
    HANDLE kept = Start("exit 7", pid);
    ASSERT_NE(kept, nullptr);
    // Nobody asks: the child does not wait as a zombie for its handle's next question.
    EXPECT_TRUE(ReapedWithin(pid, std::chrono::seconds(20)));
    ASSERT_EQ(WaitForSingleObject(kept, 20000), WAIT_OBJECT_0) << "a reaped child's handle is signalled";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(kept, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(kept);
}

TEST(ProcessReaping, AChildWhoseHandleWasClosedIsReapedWhenItEnds) {
    DWORD pid = 0;
    HANDLE started = Start("sleep 0.2; exit 3", pid);
    ASSERT_NE(started, nullptr);
    CloseHandle(started);
    // Still running when its handle goes; reaped once it ends, no later start needed.
    EXPECT_TRUE(ReapedWithin(pid, std::chrono::seconds(20)));
}

TEST(ProcessReaping, AHandleOpenedByIdSharesTheCodeOfARunningChild) {
    DWORD pid = 0;
    HANDLE started = Start("exec sleep 30", pid);
    ASSERT_NE(started, nullptr);
    HANDLE byId = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(byId, nullptr);
    ASSERT_TRUE(TerminateProcess(started, 42));
    CloseHandle(started);
    ASSERT_EQ(WaitForSingleObject(byId, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReapedWithin(pid, std::chrono::seconds(20)));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(byId, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(byId);
}

TEST(ProcessReaping, ManyChildrenEndingTogetherAreAllReaped) {
    std::vector<DWORD> pids;
    for (int i = 0; i < 16; ++i) {
        DWORD pid = 0;
        HANDLE child = Start(i % 2 ? "exit 0" : "sleep 0.1", pid);
        ASSERT_NE(child, nullptr);
        // Half kept, half let go.
        if (i % 2) CloseHandle(child);
        pids.push_back(pid);
        if (!(i % 2)) {
            ASSERT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
            CloseHandle(child);
        }
    }
    for (DWORD pid : pids) EXPECT_TRUE(ReapedWithin(pid, std::chrono::seconds(20))) << pid;
}

}  // namespace
