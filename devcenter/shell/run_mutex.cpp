#include "devcenter/shell/run_mutex.h"

#include <cstdint>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/synch.h"

namespace {

// The handle when the object behind it is this user's; otherwise null (the handle closed) with
// `foreign` set. A name this user may not open at all is another user's object too.
HANDLE KeepIfOwn(HANDLE mutex, DWORD error, bool& foreign) {
    foreign = false;
    if (mutex == nullptr) {
        foreign = error == ERROR_ACCESS_DENIED;
        return nullptr;
    }
    std::uint32_t creator = 0;
    if (error == ERROR_ALREADY_EXISTS && platform::MadeByAnotherUser(mutex, creator)) {
        CloseHandle(mutex);
        foreign = true;
        return nullptr;
    }
    return mutex;
}

}  // namespace

std::string RunMutexName(const char* kind) {
    return std::string(kind) + " " + std::to_string(platform::CurrentUserId());
}

HANDLE TakeRunMutex(const char* kind, bool& alreadyRunning) {
    alreadyRunning = false;
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, RunMutexName(kind).c_str());
    const DWORD error = GetLastError();
    bool foreign = false;
    mutex = KeepIfOwn(mutex, error, foreign);
    if (mutex == nullptr || error != ERROR_ALREADY_EXISTS) return mutex;
    // This user's own object was there: a run of this user holds it.
    CloseHandle(mutex);
    alreadyRunning = true;
    return nullptr;
}

HANDLE OpenRunMutexToWait(const char* kind, bool& foreign) {
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, RunMutexName(kind).c_str());
    return KeepIfOwn(mutex, GetLastError(), foreign);
}
