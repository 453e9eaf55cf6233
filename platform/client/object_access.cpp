/*
 * Condenses the access list in a caller's security attributes into two values: a scope saying who
 * may open the object, and the combined mask granted to the world SID.
 */
#include "platform/client/object_access.h"

namespace platform::client {

syshost::AccessScope ScopeOf(const SECURITY_ATTRIBUTES* attributes) {
    bool present = false;
    std::vector<platform::AccessEntry> entries = platform::ReadDacl(attributes, present);
    if (!present) return syshost::AccessScope::Default;
    bool privileged = false;
    for (const auto& entry : entries) {
        // An entry with an empty mask grants nothing, so it neither opens the object nor counts as
        // privileged.
        if (entry.mask == 0) continue;
        if (entry.sid == "S-1-1-0") return syshost::AccessScope::Everyone;
        if (entry.sid == "S-1-5-18" || entry.sid == "S-1-5-32-544") privileged = true;
    }
    return privileged ? syshost::AccessScope::Default : syshost::AccessScope::CreatorOnly;
}

DWORD EveryoneRights(const SECURITY_ATTRIBUTES* attributes) {
    bool present = false;
    DWORD rights = 0;
    for (const auto& entry : platform::ReadDacl(attributes, present))
        if (entry.sid == "S-1-1-0") rights |= entry.mask;
    return rights;
}

}  // namespace platform::client
