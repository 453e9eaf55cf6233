// The I/O manager's worker threads: queued work runs, descriptor messages that follow each other
// closely are each served once, and the pool stops with every worker joined however busy its workers
// are at that moment, its owner's handlers still reaching it meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/worker_pool.h"

namespace {

// Work that queues its successor until it has made that many hops: keeps workers waking and taking
// wake-ups while the pool stops.
void Hop(kernel::WorkerPool& pool, std::atomic<int>& hops, int left) {
    hops.fetch_add(1);
    if (left > 0) pool.Queue([&pool, &hops, left] { Hop(pool, hops, left - 1); });
}

// Destroys `owner` on a thread of its own, so that a stop that never ends fails the test instead of
// hanging it (that thread, the object and what it uses, `kept`, are left behind then); true once it
// went within `bound`.
template <typename T, typename... Kept>
bool GoesWithin(std::unique_ptr<T> owner, std::chrono::seconds bound, Kept... kept) {
    std::promise<void> gone;
    std::future<void> done = gone.get_future();
    std::thread([owner = std::move(owner), gone = std::move(gone), kept...]() mutable {
        owner.reset();
        gone.set_value();
    }).detach();
    return done.wait_for(bound) == std::future_status::ready;
}

TEST(WorkerPool, QueuedWorkRunsAndABlockedWorkerHoldsNothingBack) {
    kernel::WorkerPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ran;
    pool.Queue([released] { released.wait(); });
    pool.Queue([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    release.set_value();
}

// A burst of blocking work makes many threads; once it is over and they have been idle for their
// life, the pool is back near its resting size and still serves.
TEST(WorkerPool, ThreadsOfABurstEndOnceIdleAndThePoolStillServes) {
    kernel::WorkerPool pool(256, true, std::chrono::milliseconds(50));
    constexpr int kBurst = 24;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < kBurst; ++i)
        pool.Queue([released, &running] {
            ++running;
            released.wait();
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running.load() < kBurst && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(running.load(), kBurst);
    EXPECT_GT(pool.Threads(), static_cast<std::uint32_t>(kBurst));
    release.set_value();
    while (pool.Threads() > 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(pool.Threads(), 2u);
    for (int round = 0; round < 3; ++round) {
        std::promise<void> ran;
        pool.Queue([&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << round;
    }
}

TEST(WorkerPool, StopsWhileItsWorkersAreBusyWaking) {
    for (int round = 0; round < 100; ++round) {
        auto pool = std::make_unique<kernel::WorkerPool>();
        auto hops = std::make_shared<std::atomic<int>>(0);
        for (int chain = 0; chain < 4; ++chain) Hop(*pool, *hops, 100000);
        while (hops->load() < 50) std::this_thread::yield();
        ASSERT_TRUE(GoesWithin(std::move(pool), std::chrono::seconds(60), hops)) << "round " << round;
    }
}

TEST(WorkerPool, MessagesThatFollowEachOtherAtOnceAreEachServedOnce) {
    // Two channels served by the pool; each message is answered, and the next goes out as soon as the
    // answer is in, on the other channel: what a worker that looks for the next message must not lose
    // or serve twice.
    int pairs[2][2];
    for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    auto pool = std::make_unique<kernel::WorkerPool>();
    std::atomic<int> served{0};
    for (auto& pair : pairs) {
        kernel::WorkerPool* p = pool.get();
        pool->Watch(pair[1], [p, &served](int fd) {
            char byte = 0;
            while (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) {
                served.fetch_add(1);
                ::send(fd, &byte, 1, MSG_NOSIGNAL);
            }
            p->Rearm(fd);
        });
    }
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
        int fd = pairs[i % 2][0];
        char byte = static_cast<char>(i);
        ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        pollfd answer{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answer, 1, 10000), 1) << "message " << i << " was not served";
        char back = 0;
        ASSERT_EQ(::recv(fd, &back, 1, 0), 1);
        ASSERT_EQ(back, byte);
    }
    EXPECT_EQ(served.load(), kMessages);
    // Stopped while a worker looks for the next message.
    ASSERT_TRUE(GoesWithin(std::move(pool), std::chrono::seconds(30)));
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A device channel's handler ends its watch through the I/O manager (as the system host's does when
// the channel closes) while the manager stops and joins it: the pool it reaches must still be there.
TEST(WorkerPool, AHandlerEndsItsWatchThroughTheIoManagerAsTheManagerStops) {
    for (int round = 0; round < 3; ++round) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        auto io = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
        kernel::IoManager* manager = io.get();
        auto entered = std::make_shared<std::promise<void>>();
        std::promise<void> stop;
        std::shared_future<void> stopping = stop.get_future().share();
        auto removed = std::make_shared<std::atomic<bool>>(false);
        manager->Workers().Watch(pair[1], [manager, entered, stopping, removed](int fd) {
            entered->set_value();
            stopping.wait_for(std::chrono::seconds(30));
            // The manager is now on its way to joining this worker; the pause lets it get there
            // (nothing here waits on it: the handler goes on however far it got).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            manager->Workers().Remove(fd);
            *removed = true;
        });
        ASSERT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        stop.set_value();  // the handler goes on as the manager starts to stop
        ASSERT_TRUE(GoesWithin(std::move(io), std::chrono::seconds(30))) << "round " << round;
        EXPECT_TRUE(removed->load());
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
