// Who may ask the service what: the control requests that only read are open to every local
// caller; those that concern the reader at the user's own seat are served for the console user and
// privileged users; those that change the machine for every user for privileged users alone
// (common/cardaccess/control_rights.h holds the rule, which the device manager keeps as well). The
// caller is known by the credentials of its call, never by what it writes into a request.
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

// TRUE for the requests that change the machine's settings or readers (at the seat or for all).
BOOL IsChangingRequest(const std::string& name);

// TRUE when the caller may make the request.
BOOL MayMakeRequest(const std::string& name, const CtInfoCaller& caller);
