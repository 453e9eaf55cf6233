// The reader thread's workers with their ended events.
#include "cardsvc/threads/worker_ends.h"

#include "platform/client/objects/synch.h"

CWorkerEnds::~CWorkerEnds() {
    for (HANDLE ended : m_ended) CloseHandle(ended);
}

std::thread CWorkerEnds::Start(std::function<void()> work) {
    // Manual reset: the event stays set once the worker is done, so a later WaitAll succeeds too.
    HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread thread;
    try {
        thread = std::thread([work = std::move(work), ended] {
            work();
            SetEvent(ended);
        });
    } catch (...) {
        // No worker will set this event and m_ended does not hold it yet, so the destructor would
        // not close it.
        CloseHandle(ended);
        throw;
    }
    m_ended.push_back(ended);
    return thread;
}

BOOL CWorkerEnds::WaitAll(DWORD ms) const {
    if (m_ended.empty()) return TRUE;
    return WaitForMultipleObjects(static_cast<DWORD>(m_ended.size()), m_ended.data(), TRUE, ms) == WAIT_OBJECT_0;
}
