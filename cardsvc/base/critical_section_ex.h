// The reader lock and the CT lock of the service: a re-entrant critical section that can also be
// entered within a time limit. Not a lock between processes.
#pragma once

#include <mutex>

#include "platform/base/win_types.h"

class CCriticalSectionEx {
public:
    CCriticalSectionEx() = default;
    virtual ~CCriticalSectionEx() = default;
    CCriticalSectionEx(const CCriticalSectionEx&) = delete;
    CCriticalSectionEx& operator=(const CCriticalSectionEx&) = delete;

    // Waits without limit (INFINITE) or up to `timeoutMs`; TRUE when entered.
    virtual BOOL Lock(DWORD timeoutMs = INFINITE);
    virtual BOOL Unlock();
    // Leaves the section once; the count is not kept, so the previous count is reported as 0.
    virtual BOOL Unlock(LONG count, LONG* previousCount);

    // Enters the section when it is free or held by this thread, waiting up to `limitMs` for the
    // holder to leave it. A limit of 0 tries once. The wait is a real timed wait on the lock, so an
    // exchange gets the section the moment the holder lets go, not at the next poll.
    BOOL TryLock(DWORD limitMs);

private:
    std::recursive_timed_mutex mutex_;
};
