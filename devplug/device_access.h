// How the library reaches devices: the present interfaces of a class, and open, control and close
// of a device path. The product goes through the root's system host; tests put a scripted bus in
// its place. Not a general device API: only what plugging and probing need.
#pragma once

#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace devplug {

class CDeviceAccess {
public:
    virtual ~CDeviceAccess() = default;
    // The user-mode paths of the enabled interfaces of the class; a Win32 error.
    virtual DWORD ListInterfaces(const std::string& classGuid, std::vector<std::string>& paths) = 0;
    // Read and write access, no sharing, existing only; INVALID_HANDLE_VALUE with the last error set.
    virtual HANDLE Open(const std::string& path) = 0;
    // A synchronous control request whose input and output are the same buffer.
    virtual BOOL Control(HANDLE device, DWORD code, void* buffer, DWORD length, DWORD* returned) = 0;
    virtual void Close(HANDLE device) = 0;
};

// The access in use: the system host's unless a test set another.
CDeviceAccess& DeviceAccess();
// For tests: replaces the access for the whole process; nullptr restores the host's. The caller
// keeps ownership and restores it before the object goes.
void SetDeviceAccess(CDeviceAccess* access);

}  // namespace devplug
