// Who may ask the service what: the control requests that only read are open to every local
// caller; those that change what every user of the machine gets are served for privileged users
// and for the user at the console (the device manager runs as that user). The caller is known by
// the credentials of its call, never by what it writes into a request.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

// The process and user a request came from, as the system host knew them.
struct CtInfoCaller {
    DWORD m_nProcessId = 0;
    std::uint32_t m_nUserId = 0;
    // The service's own code (not a client): every request is served.
    bool m_bInProcess = false;

    static CtInfoCaller InProcess();
};

// TRUE for the requests that change the machine's settings or readers.
BOOL IsChangingRequest(const std::string& name);

// TRUE when the caller may make changing requests.
BOOL MayChangeMachine(const CtInfoCaller& caller);
