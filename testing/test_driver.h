// What the kernel layer's test drivers share: completing a request, passing one down the stack (with
// or without waiting for it), and how a PnP function driver joins and leaves its device's stack.
// Inline, so each driver library carries its own copy; not a framework for the product's drivers.
#pragma once

#include <cstring>

#include "platform/kernel/irp_forwarding.h"
#include "platform/kernel/wdm.h"

namespace test_driver {

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The dispatch routine of requests there is nothing to do for (create, close).
inline NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// `length` bytes into the request's system buffer, or STATUS_BUFFER_TOO_SMALL when `out` is shorter.
inline NTSTATUS CompleteWithBytes(PIRP irp, ULONG out, const void* data, ULONG length) {
    if (out < length) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    if (length > 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, data, length);
    return Complete(irp, STATUS_SUCCESS, length);
}

// Down the stack for good, or waited for (the drivers' shared helpers).
using ::ForwardAndWait;
using ::PassDown;

// A PnP request this driver agrees to: success, and on to the drivers below.
inline NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(lower, irp);
}

inline NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

// The end of AddDevice for a new device over `pdo`: its interface of `interfaceClass` registered,
// the device attached (buffered I/O, pageable as the PDO is) and initialised. On failure the
// device is deleted.
inline NTSTATUS AttachFunctionDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                     PUNICODE_STRING interfaceLink, PDEVICE_OBJECT* lower) {
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &interfaceClass, nullptr, interfaceLink);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    *lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (*lower == nullptr) {
        RtlFreeUnicodeString(interfaceLink);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_BUFFERED_IO | (pdo->Flags & DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The end of REMOVE_DEVICE, once the request has gone down: the interface link is freed, the device
// leaves the stack and is deleted, its extension with it.
inline void DetachFunctionDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT lower, PUNICODE_STRING interfaceLink) {
    RtlFreeUnicodeString(interfaceLink);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
}

}  // namespace test_driver
