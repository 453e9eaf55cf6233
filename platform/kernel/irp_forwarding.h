// Passing a request down to the next driver of a device stack: handed on for good, or handed on and
// waited for so that the caller works on it again once the lower drivers are done (a start, a stop
// or a query the lower drivers answer first). Driver-side helpers over wdm.h, not part of the kernel.
#pragma once

#include "platform/kernel/wdm.h"

// The request goes to `lower` with this driver's stack location; the lower driver completes it.
inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Wakes the waiting ForwardAndWait and keeps the request for it: the caller still completes it.
inline NTSTATUS SignalForwardDone(PDEVICE_OBJECT, PIRP, PVOID done) {
    KeSetEvent(static_cast<PKEVENT>(done), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The request goes to `lower` with a copy of this driver's stack location and comes back here when the
// lower drivers completed it; its status. The caller completes the request.
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForwardDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}
