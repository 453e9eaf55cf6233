// The one-notice-at-a-time rule of the secoder notice: the named mutex "Kavira Secoder Warning",
// made by this user with an access list that admits this user alone and held until the process ends.
// A mutex of that name that another user made (or one nobody holds) does not keep the notice away.
#pragma once

#include "platform/base/handle.h"

class CSecoderNoticeLock {
public:
    static constexpr char kMutexName[] = "Kavira Secoder Warning";

    CSecoderNoticeLock() = default;
    ~CSecoderNoticeLock();
    CSecoderNoticeLock(const CSecoderNoticeLock&) = delete;
    CSecoderNoticeLock& operator=(const CSecoderNoticeLock&) = delete;

    // True when this process may show the notice: no other process of this user shows one now.
    bool Acquire();

private:
    HANDLE m_hMutex = nullptr;
};
