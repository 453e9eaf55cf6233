// Who may open a device object: the few principals of a device's security descriptor that this
// system tells apart (the host's own user, privileged users, every user), read from the default
// descriptor text a driver gives, and the check an open makes against the opener's credentials.
// Not a general access-control model: rights beyond "may open" are the driver's to check.
#pragma once

#include <cstdint>
#include <string>

// The host and the tests link these (the kernel library's C++ interface).
#pragma GCC visibility push(default)
namespace kernel {

enum DeviceOpeners : std::uint8_t {
    kOpenHostUser = 1,    // SY, LS: the system host's own user (services run as it)
    kOpenPrivileged = 2,  // BA: root and the root's privileged users
    kOpenEveryone = 4,    // WD, BU, AU: any local user
};

// The openers a device of that type has when its driver gives no descriptor: smart-card readers
// are the smart-card service's (users reach them through the resource manager), everything else
// opens to every user as Windows' default descriptor lets it.
std::uint8_t DefaultDeviceOpeners(std::uint32_t deviceType);

// Reads the allow entries of a descriptor text ("D:P(A;;GA;;;SY)(A;;GA;;;BA)"); false for a text
// it cannot read, deny entries included (the driver's device is then not made).
bool ParseDeviceDescriptor(const std::u16string& sddl, std::uint8_t& openers);

// Whether a process of that user may open a device with those openers.
bool MayOpenDevice(std::uint8_t openers, std::uint32_t uid);

}  // namespace kernel
#pragma GCC visibility pop
