/*
 * Both dispatch routines settle a status, store it in the IRP and complete it on the spot, so no
 * request is pended or passed down.
 */
#include "platform/kernel/bus_pdo.h"

namespace kernel {

NTSTATUS DispatchBusPdoPower(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A minor code matched below by neither branch, such as IRP_MN_POWER_SEQUENCE, completes with
    // the status it arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
        // State is a union, so the type is checked first to keep a system state from being stored
        // as a device state.
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
            pdo->Private->devicePower = stack->Parameters.Power.State;
    } else if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    PoStartNextPowerIrp(irp);
    // The local copy is what gets returned, because the IRP may be freed once it is completed.
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchBusPdoOther(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL ? irp->IoStatus.Status : STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void SetBusPdoPowerStates(PDEVICE_CAPABILITIES caps) {
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // The loop also covers hibernate and shutdown, and leaves the PowerSystemUnspecified entry as
    // the caller set it.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

}  // namespace kernel
