// A test process for the guard's test (test_guard_test.cpp): it makes a root, starts the root's
// system host, a helper program and a daemon of its own session (a grandchild), says where its root
// is, and waits to be killed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

TEST(GuardedTestChild, StartsProcessesAndWaitsToBeKilled) {
    const char* report = std::getenv("GUARDED_CHILD_REPORT");
    ASSERT_NE(report, nullptr);
    testing_support::ScopedRoot root;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "GuardedChild");  // starts the root's host
    ASSERT_NE(event, nullptr);
    testing_support::ChildProcess helper("/bin/sleep", {"120"});
    ASSERT_TRUE(helper.Started());
    testing_support::ChildProcess daemon("/bin/sh", {"-c", "setsid sleep 120 </dev/null >/dev/null 2>&1 &"});
    ASSERT_EQ(daemon.Wait(), 0u);
    const std::string written = std::string(report) + ".part";
    std::ofstream(written) << root.path().string() << "\n";
    ASSERT_EQ(std::rename(written.c_str(), report), 0);
    // The test that started this process kills it long before.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    CloseHandle(event);
}
