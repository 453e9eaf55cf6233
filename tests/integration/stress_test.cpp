#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/host/syshost_admin.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ChildProcess;
using HostUnderLoad = testing_support::TempRootTest;

// Many processes create, open, lock, map and close the same named objects while others that hold
// some of them are killed. Every worker ends in time, and when all are gone so is every object.
TEST_F(HostUnderLoad, ManyProcessesManyObjectsEveryObjectFreedAtTheEnd) {
    constexpr int kWorkers = 16;
    constexpr int kHolders = 4;
    auto started = std::chrono::steady_clock::now();

    std::vector<std::unique_ptr<ChildProcess>> holders;
    std::vector<HANDLE> ready;
    for (int i = 0; i < kHolders; ++i) {
        std::string name = "holder_ready_" + std::to_string(i);
        ready.push_back(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
        holders.push_back(std::make_unique<ChildProcess>(
            "syshost_test_helper", std::vector<std::string>{"hold-objects", "stress", "8", name}));
    }
    for (HANDLE h : ready) ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);

    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.push_back(std::make_unique<ChildProcess>(
            "syshost_test_helper",
            std::vector<std::string>{"stress", "stress", "400", std::to_string(i + 1)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& holder : holders) holder->Kill();  // some workers wait on their mutexes: abandoned

    for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(workers[i]->Wait(30000), 0u) << "worker " << i;
    for (HANDLE h : ready) CloseHandle(h);

    // The host learns of the last exits as their connections close: give it a moment.
    platform::client::HostCounts counts;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(platform::client::QueryHostCounts(counts));
        if (counts.processes == 1 && counts.objects == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(counts.objects, 0u);
    EXPECT_EQ(counts.named, 0u);
    EXPECT_EQ(counts.handles, 0u);
    EXPECT_EQ(counts.processes, 1u) << "only this test's own process is left";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
