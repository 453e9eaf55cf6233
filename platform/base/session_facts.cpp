/*
 * Answers questions about the session from environment variables, read afresh at each call, with
 * the console as the fallback.
 */
#include "platform/base/session_facts.h"

#include <strings.h>

#include <cerrno>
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

DWORD ConsoleSessionId() { return 1; }

DWORD CurrentSessionId() {
    const char* text = std::getenv("KAVIRA_SESSION_ID");
    if (text == nullptr || *text == '\0') return ConsoleSessionId();
    char* end = nullptr;
    // strtoul reports overflow only through errno and leaves it alone on success, so an old error
    // must be cleared first. "12x" fails the end check instead.
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return ConsoleSessionId();
    return static_cast<DWORD>(value);
}

}  // namespace platform
