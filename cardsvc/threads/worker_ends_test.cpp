#include "cardsvc/threads/worker_ends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// Time stands still: a wait that needs its time-out to pass never ends unless the test moves the
// clock, so a stop that is woken only by time-outs shows as a wait that does not return.
class WorkerEndsTest : public ::testing::Test {
protected:
    WorkerEndsTest() { clock_.HoldTime(true); }
    void SetUp() override { ASSERT_NE(stop_, nullptr) << "the stop event was not made: error " << GetLastError(); }
    ~WorkerEndsTest() override {
        // A wait left hanging by a failure is freed before the test's objects go.
        clock_.HoldTime(false);
        clock_.Advance(100000);
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
        CloseHandle(stop_);
    }
    // A worker as the reader thread's are: it waits (long) for the stop, wakes, waits again.
    void StartWorker() {
        workers_.push_back(ends_.Start([this] {
            // Only its time-outs go round again: a failed wait (no stop event) ends it too.
            while (WaitForSingleObject(stop_, 3000) == WAIT_TIMEOUT) {
            }
        }));
    }
    // WaitAll on another thread; its result if it returned within a bound for a loaded machine.
    std::optional<BOOL> WaitAll(DWORD ms) {
        auto waited = std::async(std::launch::async, [this, ms] { return ends_.WaitAll(ms); });
        return Result(waited);
    }
    std::optional<BOOL> Result(std::future<BOOL>& waited) {
        if (waited.wait_for(20s) == std::future_status::ready) return waited.get();
        // Time moves again, so that the wait ends before the test's objects go.
        clock_.HoldTime(false);
        clock_.Advance(100000);
        waited.wait();
        return std::nullopt;
    }

    testing_support::FakeClock clock_;
    HANDLE stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CWorkerEnds ends_;
    std::vector<std::thread> workers_;
};

TEST_F(WorkerEndsTest, TheWaitForSeveralWorkersEndsWithTheLastOneWithoutWaitingOutATimeOut) {
    EXPECT_EQ(WaitAll(30000), std::optional<BOOL>(TRUE)) << "none started";
    for (int i = 0; i < 4; ++i) StartWorker();
    SetEvent(stop_);
    EXPECT_EQ(WaitAll(30000), std::optional<BOOL>(TRUE));
    EXPECT_EQ(WaitAll(30000), std::optional<BOOL>(TRUE)) << "a second stop, as the thread object's end makes";
}

TEST_F(WorkerEndsTest, AWorkerThatDoesNotEndIsLeftAfterTheBound) {
    StartWorker();
    std::atomic<bool> release{false};
    workers_.push_back(ends_.Start([&release] {
        while (!release) std::this_thread::sleep_for(1ms);
    }));
    SetEvent(stop_);
    auto waited = std::async(std::launch::async, [this] { return ends_.WaitAll(30000); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "it waits while one runs";
    clock_.Advance(29900);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "it waits the whole bound";
    clock_.Advance(101);
    EXPECT_EQ(Result(waited), std::optional<BOOL>(FALSE));
    release = true;
    EXPECT_EQ(WaitAll(30000), std::optional<BOOL>(TRUE));
}

}  // namespace
