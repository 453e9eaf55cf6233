// The library's ten exports in their ordinal order, with C linkage: plugging, unplugging and probing
// of virtual reader devices, and the installer functions (driver installation, device removal,
// certificates, services). No exception leaves an export.
#include <cstdint>

#include "devplug/device_plug.h"
#include "devplug/device_setup.h"
#include "devplug/register_cert.h"
#include "devplug/service_exports.h"

// C linkage keeps the names unmangled, so callers can look them up as plain "PlugDevice"; the
// visibility attribute exports them even when the library is built with hidden symbols.
#define DEVPLUG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs the call and turns any exception into 0, the same value the functions return for failure,
// so a caller cannot tell the two apart by the result. Callers may be written in another language
// or built with another runtime, where an exception crossing the boundary would not be handled.
template <typename Call>
int Guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return 0;
    }
}

}  // namespace

// The devplug:: qualifier is essential here and in the exports below: the plain name would find
// the export itself and recurse without end. Capturing by reference is fine because Guarded runs
// the lambda before the parameters go out of scope.
DEVPLUG_EXPORT int PnpStartService(const char* serviceName) {
    return Guarded([&] { return devplug::PnpStartService(serviceName); });
}

DEVPLUG_EXPORT int PnpStopService(const char* serviceName) {
    return Guarded([&] { return devplug::PnpStopService(serviceName); });
}

DEVPLUG_EXPORT int ChangeDependService(const char* serviceName, const char* dependency, int add,
                                       DevplugLogCallback callback) {
    return Guarded([&] { return devplug::ChangeDependService(serviceName, dependency, add, callback); });
}

DEVPLUG_EXPORT int IsDevicePlugged(std::int32_t port, std::int32_t waitSeconds, DevplugLogCallback callback) {
    return Guarded([&] { return devplug::IsDevicePlugged(port, waitSeconds, callback); });
}

DEVPLUG_EXPORT int PlugDevice(std::int32_t port, DevplugLogCallback callback) {
    return Guarded([&] { return devplug::PlugDevice(port, callback); });
}

DEVPLUG_EXPORT int RegisterCert(const char* certificateFile, const char* storeName, std::uint32_t disposition,
                                DevplugLogCallback callback) {
    return Guarded([&] { return devplug::RegisterCert(certificateFile, storeName, disposition, callback); });
}

DEVPLUG_EXPORT int RemoveDevice(const char* hardwareId, std::int32_t serialNumber, DevplugLogCallback callback) {
    return Guarded([&] { return devplug::RemoveDevice(hardwareId, serialNumber, callback); });
}

DEVPLUG_EXPORT int SetupOEMInf(const char* infPath) {
    return Guarded([&] { return devplug::SetupOEMInf(infPath); });
}

DEVPLUG_EXPORT int UnPlugDevice(std::int32_t port, DevplugLogCallback callback) {
    return Guarded([&] { return devplug::UnPlugDevice(port, callback); });
}

DEVPLUG_EXPORT int UpdateDriver(const char* infPath, const char* hardwareId, DevplugLogCallback callback) {
    return Guarded([&] { return devplug::UpdateDriver(infPath, hardwareId, callback); });
}
