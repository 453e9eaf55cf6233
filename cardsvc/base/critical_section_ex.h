// The reader lock and the CT lock of the service: a re-entrant critical section that can also be
// entered within a time limit. Not a lock between processes.
#pragma once

#include <mutex>

#include "platform/base/win_types.h"

class CCriticalSectionEx {
public:
    // The time between two tries of TryLock.
    static constexpr DWORD kTryIntervalMs = 20;

    CCriticalSectionEx() = default;
    virtual ~CCriticalSectionEx() = default;
    CCriticalSectionEx(const CCriticalSectionEx&) = delete;
    CCriticalSectionEx& operator=(const CCriticalSectionEx&) = delete;

    // Waits without limit (INFINITE) or as TryLock(`timeoutMs`); TRUE when entered.
    virtual BOOL Lock(DWORD timeoutMs = INFINITE);
    virtual BOOL Unlock();
    // Leaves the section once; the count is not kept, so the previous count is reported as 0.
    virtual BOOL Unlock(LONG count, LONG* previousCount);

    // Enters the section when it is free or held by this thread. Otherwise it tries again every
    // 20 ms while the limit, less 20 for each interval, is above 0: a limit of 0 tries once, 1 and
    // 20 try twice, 260000 up to 13001 times. TRUE when a try entered.
    BOOL TryLock(DWORD limitMs);

protected:
    // One further try, after at most `intervalMs`: the wait ends the moment the holder leaves, so
    // that an exchange gets the section then rather than at the interval's end.
    virtual BOOL TryAgainWithin(DWORD intervalMs);

private:
    std::recursive_timed_mutex mutex_;
};
