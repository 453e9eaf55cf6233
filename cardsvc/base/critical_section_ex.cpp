// The timed critical section: a recursive timed mutex under the section's names.
#include "cardsvc/base/critical_section_ex.h"

#include <chrono>

// Entering and leaving go to one recursive timed mutex, so a thread must leave as often as it
// entered. A timed Lock goes through TryLock, whose further tries all use the virtual
// TryAgainWithin.
BOOL CCriticalSectionEx::Lock(DWORD timeoutMs) {
    if (timeoutMs == INFINITE) {
        mutex_.lock();
        return TRUE;
    }
    return TryLock(timeoutMs);
}

BOOL CCriticalSectionEx::Unlock() {
    mutex_.unlock();
    return TRUE;
}

BOOL CCriticalSectionEx::Unlock(LONG /*count*/, LONG* previousCount) {
    if (previousCount != nullptr) *previousCount = 0;
    return Unlock();
}

BOOL CCriticalSectionEx::TryLock(DWORD limitMs) {
    if (mutex_.try_lock()) return TRUE;
    // Signed, since the last step may pass below 0: a limit of 21 runs 21, 1, -19 and gives two
    // further tries, where a DWORD would wrap round.
    for (long long left = limitMs; left > 0;) {
        left -= kTryIntervalMs;
        if (TryAgainWithin(kTryIntervalMs)) return TRUE;
    }
    return FALSE;
}

BOOL CCriticalSectionEx::TryAgainWithin(DWORD intervalMs) {
    return mutex_.try_lock_for(std::chrono::milliseconds(intervalMs)) ? TRUE : FALSE;
}
