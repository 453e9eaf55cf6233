/*
 * Lets a request through at once when it comes from the service itself; for other callers,
 * control_rights decides by request name and user ID. The process ID is recorded but plays no part
 * in that decision.
 */
#include "cardsvc/ctinfo/caller_rights.h"

#include <unistd.h>

#include "common/cardaccess/control_rights.h"
#include "platform/base/user_identity.h"

CtInfoCaller CtInfoCaller::InProcess() {
    CtInfoCaller caller;
    caller.m_nProcessId = static_cast<DWORD>(::getpid());
    caller.m_nUserId = platform::CurrentUserId();
    caller.m_bInProcess = true;
    return caller;
}

BOOL IsChangingRequest(const std::string& name) {
    return control_rights::ReachOfRequest(name) != control_rights::Reach::Reading ? TRUE : FALSE;
}

BOOL MayMakeRequest(const std::string& name, const CtInfoCaller& caller) {
    if (caller.m_bInProcess) return TRUE;
    return control_rights::MayMakeRequest(name, caller.m_nUserId) ? TRUE : FALSE;
}
