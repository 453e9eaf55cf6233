// IRP allocation and release inside the kernel (the driver API's IoAllocateIrp and IoFreeIrp are
// built on these), and the top of a device stack.
#pragma once

#include "platform/kernel/kernel_internal.h"

namespace kernel {

PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Ends the IRP's life as a request (no longer live) and drops the reference of its flow.
void FreeIrp(PIRP irp);
// Drops one reference; the memory goes with the last.
void ReleaseIrp(PIRP irp);
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

}  // namespace kernel
