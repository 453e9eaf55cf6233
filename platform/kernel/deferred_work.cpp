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

thread_local int t_depth = 0;  // scopes open on this thread
thread_local std::deque<Deferred> t_deferred;

}  // namespace

DeferredWorkScope::DeferredWorkScope() { ++t_depth; }

DeferredWorkScope::~DeferredWorkScope() {
    // The outermost scope drains while it is still open: what the work defers in turn runs here too.
    if (t_depth == 1) {
        while (!t_deferred.empty()) {
            Deferred next = std::move(t_deferred.front());
            t_deferred.pop_front();
            next.work();
        }
    }
    --t_depth;
}

void DeferOrQueue(WorkerPool& workers, std::function<void()> work) {
    if (t_depth > 0) t_deferred.push_back({&workers, std::move(work)});
    else workers.Queue(std::move(work));
}

void HandDeferredWorkToWorkers() {
    while (!t_deferred.empty()) {
        Deferred next = std::move(t_deferred.front());
        t_deferred.pop_front();
        next.workers->Queue(std::move(next.work));
    }
}

}  // namespace kernel
