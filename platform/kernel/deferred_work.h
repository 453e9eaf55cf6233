// Work that must run after the call that produced it has returned, kept on the producing thread.
// A device that answers inside a submission has its completion run once the driver's call is over:
// on the same thread at the end of the enclosing scope (the dispatch of a caller's request, a
// worker's task), which spares the caller a hand-over to another thread and lets a request answered
// at once be answered in its own reply. Without an enclosing scope the work goes to the workers. A
// thread that is about to block first hands its deferred work to the workers, so that nothing it
// might be waiting for stays parked behind it.
#pragma once

#include <functional>

namespace kernel {

class WorkerPool;

class DeferredWorkScope {
public:
    DeferredWorkScope();
    ~DeferredWorkScope();  // the outermost scope runs the thread's deferred work, in order
    DeferredWorkScope(const DeferredWorkScope&) = delete;
    DeferredWorkScope& operator=(const DeferredWorkScope&) = delete;
};

// Runs `work` at the end of this thread's outermost scope, or on `workers` when there is none.
void DeferOrQueue(WorkerPool& workers, std::function<void()> work);

// Hands this thread's deferred work to the workers: called before the thread blocks.
void HandDeferredWorkToWorkers();

}  // namespace kernel
