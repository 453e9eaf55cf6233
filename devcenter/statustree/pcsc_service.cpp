/*
 * Answers whether a service is installed and what state it is in, through the service control
 * manager.
 */
#include "devcenter/statustree/pcsc_service.h"

namespace {

constexpr DWORD kConnect = 0x0001;               // SC_MANAGER_CONNECT
constexpr DWORD kQueryConfigAndStatus = 0x0005;  // SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS

}  // namespace

BOOL CPcScService::IsInstalled() {
    SetManagerAccess(kConnect);
    SetServiceAccess(kQueryConfigAndStatus);
    return QueryConfig(nullptr, GetName().c_str()) != nullptr ? TRUE : FALSE;
}

int CPcScService::GetState() {
    // Tested first so that a missing service yields 100 instead of the 101 of a failed status
    // query.
    if (!IsInstalled()) return kNotInstalled;
    SERVICE_STATUS status{};
    if (!QueryStatus(nullptr, GetName().c_str(), status)) return kStatusUnreadable;
    return static_cast<int>(status.dwCurrentState);
}
