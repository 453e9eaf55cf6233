// The lock count of a COM server module: every live object and every LockServer(TRUE) holds one.
// A server derives from it and replaces Unlock to end itself when the count falls to 0 (a local
// server that is not a service does). The class objects and apartments are com_api.h's.
#pragma once

#include <atomic>

#include "platform/com/com_types.h"

class CComModule {
public:
    CComModule();
    virtual ~CComModule();
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    virtual LONG Lock();
    // The new count.
    virtual LONG Unlock();
    LONG GetLockCount() const { return m_nLockCnt.load(); }

protected:
    std::atomic<LONG> m_nLockCnt{0};
};

namespace platform::com {

// The process's module (the last one made), for objects and class factories to lock; null when none.
CComModule* CurrentModule();

}  // namespace platform::com
