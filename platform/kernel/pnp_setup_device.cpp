/*
 * Sets up a kernel-owned driver object with one named control device and a link to it, then
 * answers the requests sent there. Opening, cleanup and closing succeed and keep no state; a
 * control request takes the present devices from the current IoManager's PnP manager, encodes them
 * and copies the answer into the request's system buffer. The dispatch routines are static, so
 * they reach the manager through IoManager::Current() and not through io_.
 */
#include "platform/kernel/pnp_setup_device.h"

#include <cstring>
#include <string>

#include "platform/client/devices/setup_protocol.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"

namespace kernel {

PnpSetupDevice::PnpSetupDevice(IoManager& io) : io_(io) {
    PDRIVER_OBJECT driver = io.CreateInternalDriver("pnpsetup");
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    std::u16string name = syshost::setup::kDeviceName;
    UNICODE_STRING unicode{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    if (!NT_SUCCESS(io.CreateDevice(driver, 0, &unicode, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_))) {
        io.Log("PnP setup device: not made");
        // A null device_ tells the destructor that there is neither a link nor a device to take
        // down.
        device_ = nullptr;
        return;
    }
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    io.CreateLink(syshost::setup::kLinkName, name, true);
}

PnpSetupDevice::~PnpSetupDevice() {
    if (device_ == nullptr) return;
    io_.DeleteLink(syshost::setup::kLinkName);
    io_.DeleteDevice(device_);
}

NTSTATUS PnpSetupDevice::DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS PnpSetupDevice::DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    if (stack->Parameters.DeviceIoControl.IoControlCode == syshost::setup::IOCTL_SETUP_LIST_DEVICES) {
        std::vector<syshost::setup::Device> devices;
        for (PresentDevice& present : IoManager::Current()->Pnp().PresentDevices())
            devices.push_back({std::move(present.instance), std::move(present.hardwareIds), present.uiNumber});
        const std::vector<std::uint8_t> answer = syshost::setup::EncodeDevices(devices);
        // For an answer of 100 bytes, room for 100 or more gets all of it, room for 4 to 99 gets
        // the first 4 bytes, and less than 4 is an error.
        const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
        // Too little room: the length alone, for the caller to ask again with enough.
        const std::size_t copied = room >= answer.size() ? answer.size() : (room >= 4 ? 4 : 0);
        if (copied == 0) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, answer.data(), copied);
            information = copied;
            // The length alone also counts as success, so a caller has to compare that length with
            // the bytes it received.
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The request must not be touched once completed, which is why the status to return is kept in
    // a local.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace kernel
