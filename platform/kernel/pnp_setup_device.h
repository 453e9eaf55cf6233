// The PnP manager's setup device: a control device of the kernel's own that answers setup's
// question for the present devices (instances, hardware identifiers, UI numbers) to any user.
// Not a way to change devices: that takes the privileged kernel controls.
#pragma once

#include "platform/kernel/kernel_internal.h"

#pragma GCC visibility push(default)
namespace kernel {

class IoManager;

class PnpSetupDevice {
public:
    explicit PnpSetupDevice(IoManager& io);
    ~PnpSetupDevice();
    PnpSetupDevice(const PnpSetupDevice&) = delete;
    PnpSetupDevice& operator=(const PnpSetupDevice&) = delete;

private:
    static NTSTATUS DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);

    IoManager& io_;
    PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace kernel
#pragma GCC visibility pop
