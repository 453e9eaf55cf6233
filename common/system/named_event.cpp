/*
 * Shares a manual-reset event between processes by name. Create makes it with an access list,
 * while Wait, Set and Reset go through Open, which opens the event on first use and then keeps the
 * handle. The name is worked out at each creation or opening, so the session-local flag has to be
 * set before that.
 */
#include "common/system/named_event.h"

#include <cstdio>

#include "common/system/acl_list.h"
#include "common/system/os_type_info.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/session_facts.h"
#include "platform/client/objects/synch.h"

CNamedEvent::CNamedEvent(BOOL modifyAccess) : modifyAccess_(modifyAccess) {}

CNamedEvent::~CNamedEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

std::string CNamedEvent::GetFullName() const {
    if (platform::IsRemoteSession() && sessionLocal_) return "Local\\" + GetName();
    return GetName();
}

BOOL CNamedEvent::Create(BOOL initialState, DWORD worldAccess) {
    const DWORD code = COsTypeInfo::GetOsType(FALSE);
    HANDLE handle = nullptr;
    if (code == OS_WIN95 || code == OS_WIN98) {
        handle = CreateEventA(nullptr, TRUE, initialState, GetFullName().c_str());
    } else {
        // By default every right for everyone and for its creator, so that the service and the
        // user's programs can share it.
        CAclList acl(kAllEventAccess, worldAccess, TRUE);
        // For an event that already exists the system ignores both the manual-reset and the
        // initial state, so its current state stays.
        handle = CreateEventA(acl.GetSecurityAttributes(), TRUE, initialState, GetFullName().c_str());
    }
    if (handle == nullptr) return FALSE;
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
    return TRUE;
}

BOOL CNamedEvent::Open() {
    if (handle_ == nullptr) {
        // Without modify access the handle opened here serves only for waiting, and Set and Reset
        // on it fail.
        const DWORD access = SYNCHRONIZE | (modifyAccess_ ? EVENT_MODIFY_STATE : 0);
        handle_ = OpenEventA(access, FALSE, GetFullName().c_str());
    }
    return handle_ != nullptr;
}

int CNamedEvent::Wait(DWORD ms) {
    if (!Open()) {
        lastState_ = 0;
        return lastState_;
    }
    const DWORD result = WaitForSingleObject(handle_, ms);
    // The three results stay apart from 0, which means that no event could be opened.
    lastState_ = result == WAIT_OBJECT_0 ? 1 : result == WAIT_TIMEOUT ? 2 : 3;
    return lastState_;
}

BOOL CNamedEvent::Set() {
    if (!Open()) return FALSE;
    return SetEvent(handle_);
}

BOOL CNamedEvent::Reset() {
    if (!Open()) return FALSE;
    return ResetEvent(handle_);
}

std::string CNamedEvent::GetStateText() {
    // The short wait does not consume the signal, since a manual-reset event stays set until it is
    // reset.
    switch (Wait(1)) {
        case 0:
            return "Nicht vorhanden";
        case 1:
            return "Gesetzt";
        case 2:
            return "Nicht gesetzt";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "Unbekannt: %d", static_cast<int>(GetLastError()));
            return text;
        }
    }
}
