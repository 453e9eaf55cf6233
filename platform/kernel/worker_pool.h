// The I/O manager's threads: they serve the device channels (each message on the thread that
// received it, so that a call costs no hand-over) and run queued kernel work. A thread that blocks
// in a driver blocks only its own request: when the last idle thread takes work, another starts.
// Threads stay for later work (none is made per call in steady use) until they have been idle for a
// while with another idle thread beside them: a burst leaves no crowd of threads behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.h"

struct epoll_event;

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

class WorkerPool {
public:
    // Called on a worker when the descriptor is readable (or closed). The descriptor is disarmed
    // while the handler runs: the handler calls Rearm once it has taken its message, or Remove.
    using FdHandler = std::function<void(int fd)>;

    // `kernelWork`: queued work runs in a deferred-work scope (the I/O manager's own pool); a pool of
    // the host's that calls into the I/O manager as a client does runs it without one. Descriptor
    // handlers never get one: a handler that calls a driver opens its own.
    // `idleLife`: how long a thread waits for work before it ends (one idle thread always stays).
    explicit WorkerPool(std::uint32_t maxThreads = 256, bool kernelWork = true,
                        std::chrono::milliseconds idleLife = std::chrono::seconds(20));
    ~WorkerPool();  // Stop
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Stops and joins every worker; queued work not yet taken never runs. The pool stays usable
    // meanwhile and after (Watch, Rearm, Remove and Queue are then without effect on any thread), so
    // that a handler still running as its owner stops it may end its watch through the owner.
    void Stop();

    void Watch(int fd, FdHandler handler);
    void Rearm(int fd);
    void Remove(int fd);
    void Queue(std::function<void()> work);
    std::uint32_t Threads() const { return threadCount_.load(); }

private:
    void Run();
    void RearmWakeup();
    void StartThreadLocked();
    // Takes this thread out of the idle ones when another stays idle; false when it must stay.
    bool LeaveIdle();
    // The thread's end after LeaveIdle: it is joined by the next thread that ends, or by the destructor.
    void EndThisThread();

    platform::UniqueFd epoll_;
    platform::UniqueFd wakeup_;
    platform::UniqueFd stop_;
    std::shared_mutex mutex_;  // shared only to find a descriptor's handler (every call on a watched descriptor)
    std::deque<std::function<void()>> work_;
    std::unordered_map<int, std::shared_ptr<FdHandler>> handlers_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> ended_;  // threads that left while the pool goes on, not yet joined
    std::atomic<std::uint32_t> threadCount_{0};
    std::atomic<int> idle_{0};
    std::atomic<bool> stopping_{false};
    std::uint32_t maxThreads_;
    int idleLifeMs_;
    bool kernelWork_;
};

}  // namespace kernel
#pragma GCC visibility pop
