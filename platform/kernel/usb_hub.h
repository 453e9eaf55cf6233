// The USB stack: a root hub whose ports hold device backends, and the bus driver of their physical
// device objects, which turns URBs into transfers of the backend (descriptors, configuration,
// bulk and interrupt transfers, abort and reset of pipes, class and vendor requests, features, port
// status and port reset), with faults injected per kind of request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/usb_device_backend.h"

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

class IoManager;

class UsbHub {
public:
    explicit UsbHub(IoManager& io);
    ~UsbHub();

    // The port number (1..), or 0 when the device's descriptor cannot be read or no port is free.
    std::uint32_t Plug(std::shared_ptr<usb::UsbDeviceBackend> device);
    bool Unplug(std::uint32_t port);
    // A restart of the root hub: every device leaves its port as an unplugged one does and, once the
    // PnP manager has seen them go, comes back on the same port from its default state. How many.
    std::uint32_t Restart();
    bool InjectFault(std::uint32_t port, const usb::Fault& fault);
    // The port's transfers that wait for their device (or for a scripted silence to end).
    std::size_t TransfersInFlight(std::uint32_t port);
    void UnplugAll();
    // How long a control transfer may stay unanswered.
    void SetControlTimeoutMs(std::uint32_t ms) { controlTimeoutMs_ = ms; }
    std::uint32_t ControlTimeoutMs() const { return controlTimeoutMs_; }

    struct Port;
    void Retire(Port* port);

private:
    // Makes the port's physical device object and reports it; false when no device object can be made.
    bool Attach(const std::shared_ptr<Port>& port, const std::string& hardwareId);
    // Takes the port off the bus: its node departs and its transfers fail as the device's are gone.
    void Detach(const std::shared_ptr<Port>& port);
    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);

    IoManager& io_;
    PDRIVER_OBJECT driver_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Port>> ports_;
    std::vector<std::shared_ptr<Port>> retired_;  // unplugged, until their device object goes
    std::uint32_t controlTimeoutMs_ = 5000;
};

}  // namespace kernel
#pragma GCC visibility pop
