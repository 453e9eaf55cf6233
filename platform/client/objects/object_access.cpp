/*
 * Reduces an access list to what the callers need: a scope for the host, the single Unix user it
 * admits, or the rights of the world SID. Each function reads the list afresh and keeps no state.
 */
#include "platform/client/objects/object_access.h"

#include <string>

namespace platform::client {

syshost::AccessScope ScopeOf(const SECURITY_ATTRIBUTES* attributes) {
    bool present = false;
    std::vector<platform::AccessEntry> entries = platform::ReadDacl(attributes, present);
    if (!present) return syshost::AccessScope::Default;
    bool privileged = false;
    for (const auto& entry : entries) {
        if (entry.mask == 0) continue;
        // Returns at once, so a world entry wins wherever it stands in the list.
        if (entry.sid == "S-1-1-0") return syshost::AccessScope::Everyone;
        if (entry.sid == "S-1-5-18" || entry.sid == "S-1-5-32-544") privileged = true;
    }
    // A list that is present but grants nothing also ends as CreatorOnly.
    return privileged ? syshost::AccessScope::Default : syshost::AccessScope::CreatorOnly;
}

bool AdmittedUserOf(const SECURITY_ATTRIBUTES* attributes, std::uint32_t& uid) {
    static constexpr char kUnixUser[] = "S-1-22-1-";
    bool present = false;
    std::string user;
    for (const auto& entry : platform::ReadDacl(attributes, present)) {
        if (entry.mask == 0) continue;
        // The same user may appear in several entries; a second user or another kind of SID ends
        // the search.
        if (entry.sid.rfind(kUnixUser, 0) != 0 || (!user.empty() && user != entry.sid)) return false;
        user = entry.sid;
    }
    // Cuts the nine characters of the prefix: "S-1-22-1-1000" leaves "1000". With no user found
    // this stays empty and is refused below.
    const std::string digits = user.substr(user.empty() ? 0 : sizeof kUnixUser - 1);
    // Ten digits at most keep stoull from throwing; 9999999999 passes here and fails the 32-bit
    // check.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long value = std::stoull(digits);
    if (value > 0xFFFFFFFFull) return false;
    uid = static_cast<std::uint32_t>(value);
    return true;
}

DWORD EveryoneRights(const SECURITY_ATTRIBUTES* attributes) {
    bool present = false;
    DWORD rights = 0;
    for (const auto& entry : platform::ReadDacl(attributes, present))
        if (entry.sid == "S-1-1-0") rights |= entry.mask;
    return rights;
}

}  // namespace platform::client
