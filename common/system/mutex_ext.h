// A named mutex that every user may open, named with "Local\" in a remote session, with a timed
// lock that remembers its owner thread and a release that may be repeated. The lock order of its
// users is theirs to keep.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

class CMutexExt {
public:
    CMutexExt() = default;
    // Releases up to five times and closes the handle.
    virtual ~CMutexExt();
    CMutexExt(const CMutexExt&) = delete;
    CMutexExt& operator=(const CMutexExt&) = delete;

    // Creates the mutex (or opens it when it exists), never owned on creation; 1 with a handle.
    BOOL Create(const std::string& baseName);
    // 1 only for a normal acquisition. A time-out, a failure and an abandoned mutex give 0; the
    // wait result says which (an abandoned mutex is owned all the same and must be released).
    BOOL Lock(DWORD ms);
    // Releases up to `count` times; releases that fail are ignored. Always 1.
    BOOL Unlock(int count = 1);

    DWORD GetWaitResult() const { return waitResult_; }
    const std::string& GetFullName() const { return fullName_; }
    DWORD GetOwnerThread() const { return ownerThread_; }
    void SetSessionLocal(BOOL on) { sessionLocal_ = on; }
    HANDLE GetHandle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
    DWORD waitResult_ = 0;
    std::string fullName_;
    DWORD ownerThread_ = 0;
    BOOL sessionLocal_ = TRUE;
};
