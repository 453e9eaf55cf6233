// What the kernel's own bus drivers (the USB hub, the root bus) answer alike for their physical
// device objects: power requests, the requests there is nothing to do for, and the power states of
// their capabilities. Not for drivers: they are libraries with their own dispatch routines.
#pragma once

#include "platform/kernel/kernel_internal.h"

namespace kernel {

// SET_POWER and QUERY_POWER succeed (a device power state is kept), WAIT_WAKE is not supported.
NTSTATUS DispatchBusPdoPower(PDEVICE_OBJECT pdo, PIRP irp);
// Create, cleanup and close succeed; system control keeps the status it came with.
NTSTATUS DispatchBusPdoOther(PDEVICE_OBJECT pdo, PIRP irp);
// D0 while the system works, D3 in every sleeping state, no wake.
void SetBusPdoPowerStates(PDEVICE_CAPABILITIES caps);

}  // namespace kernel
