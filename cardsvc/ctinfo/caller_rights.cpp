#include "cardsvc/ctinfo/caller_rights.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"

CtInfoCaller CtInfoCaller::InProcess() {
    CtInfoCaller caller;
    caller.m_nProcessId = static_cast<DWORD>(::getpid());
    caller.m_nUserId = platform::CurrentUserId();
    caller.m_bInProcess = true;
    return caller;
}

BOOL IsChangingRequest(const std::string& name) {
    static constexpr std::array<std::string_view, 8> kExact = {
        "ENABLE_SC_PNP",      "CT_SUSPEND",        "CT_RESUME",       "CT_SHOW_AUTH",
        "VIRT_SER_PORT_RESTART", "SHOW_PV_TEST_DLG", "FIRMWARE_UPDATE", "VIRT_SER_PORT_CLOSE"};
    for (auto exact : kExact)
        if (name == exact) return TRUE;
    const std::string_view text = name;
    return text.starts_with("SET_PARAM_") || text.starts_with("CT_SET_");
}

BOOL MayChangeMachine(const CtInfoCaller& caller) {
    if (caller.m_bInProcess) return TRUE;
    if (platform::IsPrivilegedUser(caller.m_nUserId)) return TRUE;
    const auto console = platform::ConsoleUserId();
    return console && *console == caller.m_nUserId;
}
