// Virtual reader devices on the bus enumerator: whether a port's reader device is present (its
// presence probe opens), and plugging and unplugging the port's virtual device through the bus
// enumerator's interface. Each call logs through the library's log object and returns 1 or 0.
#pragma once

#include <cstdint>

#include "devplug/debug_output_util.h"

namespace devplug {

// Error numbers of plugging and unplugging.
enum PlugError : int {
    kErrorDeviceList = 410,
    kErrorNoInterface = 411,
    kErrorEnumeration = 412,
    kErrorRequestStep = 413,
    kErrorNoMemory = 414,
    kErrorInterfacePath = 415,
    kErrorOpenInterface = 416,
    kErrorPlugRequest = 417,
    kErrorUnplugRequest = 418,
    kErrorPresence = 419,
};

// Probes every 200 ms (on the platform clock) until the wait has passed; -1: one attempt only.
int IsDevicePlugged(std::int32_t port, std::int32_t waitSeconds, DevplugLogCallback callback);
int PlugDevice(std::int32_t port, DevplugLogCallback callback);
int UnPlugDevice(std::int32_t port, DevplugLogCallback callback);

}  // namespace devplug
