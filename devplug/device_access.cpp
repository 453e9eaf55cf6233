/*
 * Sends device calls to the platform's Win32-style functions, unless SetDeviceAccess has put
 * another object in their place. A null pointer stands for the static host object, so normal use
 * needs no setup.
 */
#include "devplug/device_access.h"

#include <atomic>

#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"

namespace devplug {
namespace {

class CHostDeviceAccess final : public CDeviceAccess {
public:
    DWORD ListInterfaces(const std::string& classGuid, std::vector<std::string>& paths) override {
        return platform::client::ListDeviceInterfaces(classGuid, paths);
    }
    HANDLE Open(const std::string& path) override {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    BOOL Control(HANDLE device, DWORD code, void* buffer, DWORD length, DWORD* returned) override {
        return DeviceIoControl(device, code, buffer, length, buffer, length, returned, nullptr);
    }
    void Close(HANDLE device) override { CloseHandle(device); }
};

CHostDeviceAccess g_host;
std::atomic<CDeviceAccess*> g_access{nullptr};

}  // namespace

CDeviceAccess& DeviceAccess() {
    // Loads the pointer once, so that a SetDeviceAccess(nullptr) on another thread cannot come
    // between the null test and the dereference.
    CDeviceAccess* access = g_access.load();
    return access != nullptr ? *access : g_host;
}

void SetDeviceAccess(CDeviceAccess* access) { g_access.store(access); }

}  // namespace devplug
