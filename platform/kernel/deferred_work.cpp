#include "platform/kernel/deferred_work.h"

#include <deque>
#include <utility>

#include "platform/kernel/worker_pool.h"

namespace kernel {
namespace {

struct Deferred {
    WorkerPool* workers;
    std::function<void()> work;
};

thread_local int t_depth = 0;
thread_local std::deque<Deferred>* t_deferred = nullptr;

}  // namespace

DeferredWorkScope::DeferredWorkScope() {
    if (t_depth++ == 0) t_deferred = new std::deque<Deferred>();
}

DeferredWorkScope::~DeferredWorkScope() {
    if (t_depth > 1) {
        --t_depth;
        return;
    }
    // Still inside the scope while draining: what the work defers in turn runs here too.
    while (!t_deferred->empty()) {
        Deferred next = std::move(t_deferred->front());
        t_deferred->pop_front();
        next.work();
    }
    delete t_deferred;
    t_deferred = nullptr;
    t_depth = 0;
}

void DeferOrQueue(WorkerPool& workers, std::function<void()> work) {
    if (t_deferred != nullptr) t_deferred->push_back({&workers, std::move(work)});
    else workers.Queue(std::move(work));
}

void HandDeferredWorkToWorkers() {
    if (t_deferred == nullptr) return;
    while (!t_deferred->empty()) {
        Deferred next = std::move(t_deferred->front());
        t_deferred->pop_front();
        next.workers->Queue(std::move(next.work));
    }
}

}  // namespace kernel
