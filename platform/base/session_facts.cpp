#include "platform/base/session_facts.h"

#include <strings.h>

#include <cstdlib>

namespace platform {

std::string SessionName() {
    const char* name = std::getenv("SESSIONNAME");
    return (name != nullptr && *name != '\0') ? name : "Console";
}

std::string ClientName() {
    const char* name = std::getenv("CLIENTNAME");
    return name != nullptr ? name : "";
}

bool IsRemoteSession() { return ::strcasecmp(SessionName().c_str(), "Console") != 0; }

}  // namespace platform
