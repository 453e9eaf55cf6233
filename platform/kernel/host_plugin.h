// Plug-ins of the system host: shared libraries the host loads by name into its I/O manager (the
// reader simulator is one). A plug-in exports KvHostPluginStart and KvHostPluginStop (C linkage)
// and reaches the kernel only through the context it is given: plugging and unplugging USB devices,
// injecting USB faults, the root folder and the host's log. Not the driver API (wdm.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/kernel/usb_device_backend.h"

namespace kernel {

class HostPluginContext {
public:
    virtual ~HostPluginContext() = default;

    // The root folder of the machine the host serves (for a plug-in's own control socket).
    virtual std::string RootFolder() const = 0;
    // A line in the host's log.
    virtual void Log(const std::string& line) = 0;

    // Puts the device on a free port of the root hub and starts its PnP arrival (asynchronously:
    // the driver named for its vendor and product id is loaded and started). The port number
    // (1 and up), or 0 when no port is free.
    virtual std::uint32_t PlugUsbDevice(std::shared_ptr<usb::UsbDeviceBackend> device) = 0;
    // Takes the device off the port (surprise removal): transfers in flight complete with
    // STATUS_DEVICE_NOT_CONNECTED, the backend hears Unplugged. False when the port is empty.
    virtual bool UnplugUsbDevice(std::uint32_t port) = 0;
    // Scripts a fault on the port's requests (see usb::Fault). False when the port is empty.
    virtual bool InjectUsbFault(std::uint32_t port, const usb::Fault& fault) = 0;
    // The plug-in served a client of its own (a control request): that counts as use of the host, and
    // while `holding` (a device of the plug-in is plugged) the host does not idle out. The last call
    // tells the plug-in's state.
    virtual void NoteUse(bool holding) = 0;
};

}  // namespace kernel

// What a plug-in exports. Start: 0 on success (the plug-in keeps the context until Stop); any
// other value and the host unloads it again. Stop is called once, before the host's I/O manager
// goes; the plug-in ends its threads and unplugs what it plugged.
extern "C" {
using KvHostPluginStartFn = int (*)(kernel::HostPluginContext* context);
using KvHostPluginStopFn = void (*)();
}
inline constexpr const char* kHostPluginStartName = "KvHostPluginStart";
inline constexpr const char* kHostPluginStopName = "KvHostPluginStop";
