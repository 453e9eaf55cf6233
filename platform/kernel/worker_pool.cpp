#include "platform/kernel/worker_pool.h"

#include "platform/kernel/deferred_work.h"
#include "platform/registry/thread_store.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace kernel {
namespace {
constexpr std::uint64_t kWakeTag = ~0ull;
constexpr std::uint64_t kStopTag = ~0ull - 1;
}

WorkerPool::WorkerPool(std::uint32_t maxThreads, bool kernelWork, std::chrono::milliseconds idleLife)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), maxThreads_(maxThreads),
      idleLifeMs_(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(idleLife.count(), 1, 1 << 30))),
      kernelWork_(kernelWork) {
    // One shot, re-armed by the thread that takes a wake-up: a level-triggered wake-up would rouse
    // every idle thread for each piece of work until one of them had read it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeup_.Get(), &ev);
    // Level-triggered and never read: once written it wakes every worker, now and later.
    ev.events = EPOLLIN;
    ev.data.u64 = kStopTag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, stop_.Get(), &ev);
    std::lock_guard lock(mutex_);
    StartThreadLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
    stopping_ = true;
    // One write to the stop descriptor wakes them all. (A wake-up token per worker would not do: a
    // worker already awake may take one, and the worker it was meant for sleeps on.)
    std::uint64_t one = 1;
    ssize_t ignored = ::write(stop_.Get(), &one, sizeof one);
    (void)ignored;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
        for (auto& t : ended_) threads.push_back(std::move(t));
        ended_.clear();
    }
    for (auto& t : threads) t.join();
    // What the workers would have run goes now, as it did with the pool, before its owner goes on to
    // unload the code it may hold; outside the lock, since what it holds may end a watch as it goes.
    std::deque<std::function<void()>> work;
    std::unordered_map<int, std::shared_ptr<FdHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        work.swap(work_);
        handlers.swap(handlers_);
    }
}

bool WorkerPool::LeaveIdle() {
    int idle = idle_.load();
    while (idle > 1)
        if (idle_.compare_exchange_weak(idle, idle - 1)) return true;
    return false;
}

void WorkerPool::EndThisThread() {
    std::vector<std::thread> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier.swap(ended_);
        const auto self = std::find_if(threads_.begin(), threads_.end(),
                                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        // Not there: the destructor has it and joins it.
        if (self != threads_.end()) {
            ended_.push_back(std::move(*self));
            threads_.erase(self);
        }
    }
    for (auto& t : earlier) t.join();
}

void WorkerPool::StartThreadLocked() {
    if (stopping_ || threadCount_.load() >= maxThreads_) return;
    ++threadCount_;
    ++idle_;
    threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Watch(int fd, FdHandler handler) {
    {
        std::lock_guard lock(mutex_);
        handlers_[fd] = std::make_shared<FdHandler>(std::move(handler));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
}

void WorkerPool::Rearm(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev);
}

void WorkerPool::Remove(int fd) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    handlers_.erase(fd);
}

void WorkerPool::Queue(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeup_.Get(), &one, sizeof one);
    (void)ignored;
}

void WorkerPool::RearmWakeup() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, wakeup_.Get(), &ev);
}

void WorkerPool::Run() {
    while (!stopping_) {
        epoll_event ev{};
        int n = ::epoll_wait(epoll_.Get(), &ev, 1, idleLifeMs_);
        if (n == 0 && !stopping_ && LeaveIdle()) {
            EndThisThread();
            break;
        }
        if (n <= 0) continue;
        const bool wakeup = ev.data.u64 == kWakeTag;
        if (stopping_) break;  // woken by the stop descriptor, or by work the pool no longer runs
        std::function<void()> work;
        std::shared_ptr<FdHandler> handler;
        int fd = -1;
        if (wakeup) {
            std::uint64_t value;
            const bool took = ::read(wakeup_.Get(), &value, sizeof value) == sizeof value;
            RearmWakeup();  // more work queued wakes the next thread now
            if (!took) continue;
            std::lock_guard lock(mutex_);
            if (work_.empty()) continue;
            work = std::move(work_.front());
            work_.pop_front();
        } else {
            fd = static_cast<int>(ev.data.u64);
            std::shared_lock lock(mutex_);
            auto it = handlers_.find(fd);
            if (it == handlers_.end()) continue;
            handler = it->second;
        }
        // This thread leaves the idle ones: keep one waiting for the next message.
        if (--idle_ == 0) {
            std::lock_guard lock(mutex_);
            StartThreadLocked();
        }
        {
            // A descriptor's handler opens its own scope where it calls a driver: one opened here would
            // hold back the completions of a request answered at once until after its answer went out.
            std::optional<DeferredWorkScope> scope;
            if (kernelWork_ && work) scope.emplace();
            if (work) work();
            else (*handler)(fd);
        }
        // What the work opened of the registry is the next worker's to use: a pool's threads are
        // many and live long, and none keeps a connection of its own.
        platform::registry::ShelveThreadConnections();
        ++idle_;
    }
    --threadCount_;
}

}  // namespace kernel
