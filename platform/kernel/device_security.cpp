#include "platform/kernel/device_security.h"

#include <unistd.h>

#include "platform/base/user_identity.h"

namespace kernel {
namespace {

constexpr std::uint32_t kFileDeviceSmartcard = 0x31;

// The principal of an entry's trustee, 0 for one this system has no user for (no one opens by it).
std::uint8_t Principal(const std::u16string& sid) {
    if (sid == u"SY" || sid == u"LS") return kOpenHostUser;
    if (sid == u"BA") return kOpenPrivileged;
    if (sid == u"WD" || sid == u"BU" || sid == u"AU") return kOpenEveryone;
    return 0;
}

}  // namespace

std::uint8_t DefaultDeviceOpeners(std::uint32_t deviceType) {
    if (deviceType == kFileDeviceSmartcard) return kOpenHostUser | kOpenPrivileged;
    return kOpenHostUser | kOpenPrivileged | kOpenEveryone;
}

bool ParseDeviceDescriptor(const std::u16string& sddl, std::uint8_t& openers) {
    if (sddl.rfind(u"D:", 0) != 0) return false;
    std::size_t at = 2;
    while (at < sddl.size() && sddl[at] != u'(') ++at;  // the flags (P, AI, ...)
    std::uint8_t allowed = 0;
    while (at < sddl.size()) {
        if (sddl[at] != u'(') return false;
        std::size_t end = sddl.find(u')', at);
        if (end == std::u16string::npos) return false;
        // type;flags;rights;object;inherited object;trustee
        std::u16string fields[6];
        std::size_t field = 0;
        for (std::size_t i = at + 1; i < end; ++i) {
            if (sddl[i] == u';') {
                if (++field == 6) return false;
            } else {
                fields[field] += sddl[i];
            }
        }
        if (field != 5) return false;
        // Only allow entries: a deny entry would need more than these three principals to mean anything.
        if (fields[0] != u"A") return false;
        if (!fields[2].empty()) allowed |= Principal(fields[5]);
        at = end + 1;
    }
    openers = allowed;
    return true;
}

bool MayOpenDevice(std::uint8_t openers, std::uint32_t uid) {
    if ((openers & kOpenEveryone) != 0) return true;
    if ((openers & kOpenHostUser) != 0 && uid == static_cast<std::uint32_t>(::geteuid())) return true;
    return (openers & kOpenPrivileged) != 0 && platform::IsPrivilegedUser(uid);
}

}  // namespace kernel
