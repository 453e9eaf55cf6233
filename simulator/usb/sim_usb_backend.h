// The kernel's side of a simulated reader: the USB device backend that the kernel layer's USB
// stack serves its requests from, answering them from a SimUsbDevice (endpoint 81 is pipe 0, 82
// pipe 1, 02 pipe 2). Transfers the stack takes back (aborted or cancelled) are forgotten, not completed.
#pragma once

#include <memory>

#include "platform/kernel/usb_device_backend.h"
#include "simulator/usb/sim_usb_device.h"

namespace sim::usb {

class SimUsbBackend final : public kernel::usb::UsbDeviceBackend {
public:
    explicit SimUsbBackend(std::shared_ptr<SimUsbDevice> device) : device_(std::move(device)) {}

    void Control(kernel::usb::TransferId id, const kernel::usb::SetupPacket& setup, std::vector<std::uint8_t> data,
                 kernel::usb::TransferDone done) override;
    void Transfer(kernel::usb::TransferId id, std::uint8_t endpoint, std::vector<std::uint8_t> data,
                  std::uint32_t length, kernel::usb::TransferDone done) override;
    bool Cancel(kernel::usb::TransferId id) override;
    void Abort(std::uint8_t endpoint) override;
    void ResetPort() override;
    void Unplugged() override;

    SimUsbDevice& Device() { return *device_; }

private:
    std::shared_ptr<SimUsbDevice> device_;
};

}  // namespace sim::usb
