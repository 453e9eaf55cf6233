// Who may open a named object, read from the security attributes given at its creation: an access
// list that grants the world anything opens it to every user; one that grants only the system or
// administrators besides the creator gives the default; any other list keeps it to the creating user.
// No attributes (or no list) give the default: the creator's user and root.
#pragma once

#include "platform/base/security.h"
#include "platform/client/host/syshost_protocol.h"

namespace platform::client {

syshost::AccessScope ScopeOf(const SECURITY_ATTRIBUTES* attributes);
// The one user an access list admits when its entries that grant anything name exactly one Unix
// user ("S-1-22-1-<uid>") and nothing else; false for any other list.
bool AdmittedUserOf(const SECURITY_ATTRIBUTES* attributes, std::uint32_t& uid);
// The rights the access list grants every user (the world SID), as given; 0 when it names none.
DWORD EveryoneRights(const SECURITY_ATTRIBUTES* attributes);

}  // namespace platform::client
