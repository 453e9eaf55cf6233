#include "platform/kernel/worker_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kernel {
namespace {
constexpr std::uint64_t kWakeTag = ~0ull;
}

WorkerPool::WorkerPool(std::uint32_t maxThreads)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
      maxThreads_(maxThreads) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeup_.Get(), &ev);
    std::lock_guard lock(mutex_);
    StartThreadLocked();
}

WorkerPool::~WorkerPool() {
    stopping_ = true;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeup_.Get(), &one, sizeof one);
        (void)ignored;
        t.join();
    }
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

void WorkerPool::Run() {
    while (!stopping_) {
        epoll_event ev{};
        int n = ::epoll_wait(epoll_.Get(), &ev, 1, -1);
        if (n <= 0 || stopping_) continue;
        // This thread leaves the idle ones: keep one waiting for the next message.
        if (--idle_ == 0) {
            std::lock_guard lock(mutex_);
            StartThreadLocked();
        }
        if (ev.data.u64 == kWakeTag) {
            std::uint64_t value;
            if (::read(wakeup_.Get(), &value, sizeof value) == sizeof value) {
                std::function<void()> work;
                {
                    std::lock_guard lock(mutex_);
                    if (!work_.empty()) {
                        work = std::move(work_.front());
                        work_.pop_front();
                    }
                }
                if (work) work();
            }
        } else {
            int fd = static_cast<int>(ev.data.u64);
            std::shared_ptr<FdHandler> handler;
            {
                std::lock_guard lock(mutex_);
                auto it = handlers_.find(fd);
                if (it != handlers_.end()) handler = it->second;
            }
            if (handler) (*handler)(fd);
        }
        ++idle_;
    }
    --threadCount_;
}

}  // namespace kernel
