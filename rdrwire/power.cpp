// Power: the system working state maps to D0, every other state to D3. Raw transfers that would be
// sent while the device powers down are parked in their pipe context; back in D0 the endpoints are
// reset and the parked transfers sent again.
#include <cstdint>
#include <cstring>

#include "rdrwire/driver_internal.h"

namespace rdrwire {
namespace {

// Sends power requests down to the lower driver and finishes them in completion routines.
// DispatchPower picks the routine: SystemPowerDone turns a system request into a device request
// and holds the system one back until DevicePowerDone, D0Done brings the device back to work, and
// DeviceDone takes the other device requests. The CountUp in DispatchPower is paid back by one
// CountDown on whichever path ends the request. The poweredDown flag and the parked slot of a pipe
// context link this to the raw channel: ParkIfPoweredDown fills the slot, RestartParked and
// CancelParked empty it.
struct DevicePowerContext {
    DeviceRecord* record;
    PIRP systemRequest;
};

// Whether a set or query names a state there is: the words are read as numbers, never as the enums
// they may not hold (a power request is no one's to trust with values Windows never sends).
bool KnownPowerState(PIO_STACK_LOCATION stack) {
    std::uint32_t type = 0;
    std::uint32_t state = 0;
    // The copies below move four bytes each; the asserts stop the build if the type or the state
    // had another size.
    static_assert(sizeof stack->Parameters.Power.Type == sizeof type);
    static_assert(sizeof stack->Parameters.Power.State == sizeof state);
    std::memcpy(&type, &stack->Parameters.Power.Type, sizeof type);
    std::memcpy(&state, &stack->Parameters.Power.State, sizeof state);
    // The unspecified states are 0 and lie below both ranges, so they are refused, as is a type
    // that is neither system nor device.
    if (type == SystemPowerState) return state >= PowerSystemWorking && state <= PowerSystemShutdown;
    if (type == DevicePowerState) return state >= PowerDeviceD0 && state <= PowerDeviceD3;
    return false;
}

// Ends a system request that SystemPowerDone held back. The next power request is started first,
// because this one may no longer be touched after IoCompleteRequest.
NTSTATUS Finish(DeviceRecord* record, PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    CountDown(record);
    return status;
}

// Runs when the device request has ended; its status becomes the status of the waiting system
// request. The context served this one callback, so it is read out and freed here.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID pointer, PIO_STATUS_BLOCK ioStatus) {
    auto* context = static_cast<DevicePowerContext*>(pointer);
    DeviceRecord* record = context->record;
    PIRP systemRequest = context->systemRequest;
    ExFreePoolWithTag(context, kTag);
    Finish(record, systemRequest, ioStatus->Status);
}

NTSTATUS SystemPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    DeviceRecord* record = Record(device);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        CountDown(record);
        return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
    // A query only asks, so the recorded state changes on a set alone.
    if (stack->MinorFunction == IRP_MN_SET_POWER) record->systemPower = system;
    POWER_STATE state;
    // For example, PowerSystemSleeping3 gives PowerDeviceD3 and PowerSystemWorking gives
    // PowerDeviceD0.
    state.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    auto* context = static_cast<DevicePowerContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DevicePowerContext), kTag));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (context != nullptr) {
        context->record = record;
        context->systemRequest = irp;
        // The minor code is passed on, so a system query leads to a device query and a set to a
        // set. On success DevicePowerDone owns the context and the system request, and
        // STATUS_MORE_PROCESSING_REQUIRED keeps that request from completing before then.
        status =
            PoRequestPowerIrp(record->pdo, stack->MinorFunction, state, DevicePowerDone, context, nullptr);
        if (NT_SUCCESS(status)) return STATUS_MORE_PROCESSING_REQUIRED;
        ExFreePoolWithTag(context, kTag);
    }
    // Reached when the allocation or the device request failed: no callback will come, so the
    // system request completes from here with that error.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    CountDown(record);
    return STATUS_SUCCESS;
}

// Halts the bulk and interrupt endpoints in a first pass, then resets the pipes and clears the
// halt in a second. The first failure ends the whole sequence. D0Done calls this while poweredDown
// is still set, so new raw transfers park instead of running into the resets.
void ResetPipesAfterPowerUp(DeviceRecord* record) {
    PUSBD_INTERFACE_INFORMATION info = record->interfaceInfo;
    if (record->productMarker == kContinuousProductId || info == nullptr) return;
    for (ULONG pass = 0; pass < 2; ++pass) {
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            USBD_PIPE_TYPE type = info->Pipes[i].PipeType;
            if (type != UsbdPipeTypeBulk && type != UsbdPipeTypeInterrupt) continue;
            URB urb{};
            if (pass == 0) {
                UsbBuildFeatureRequest(&urb, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                       info->Pipes[i].EndpointAddress, nullptr);
            } else {
                UsbBuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, info->Pipes[i].PipeHandle);
            }
            if (!NT_SUCCESS(SubmitUrb(record, &urb))) return;
        }
    }
}

void RestartParked(DeviceRecord* record) {
    for (ULONG i = 0; i < 3; ++i) {
        PipeContext* context = &record->pipes[i];
        KIRQL irql;
        // The slot is emptied under the lock, so one parked request is picked up once.
        KeAcquireSpinLock(&context->lock, &irql);
        PIRP parked = context->parked;
        context->parked = nullptr;
        KeReleaseSpinLock(&context->lock, irql);
        if (parked == nullptr) continue;
        if (parked == context->continuousRequest) {
            SendContinuous(context);
            continue;
        }
        // A parked user request that its cancel routine has already taken is not sent.
        if (IoSetCancelRoutine(parked, nullptr) == nullptr) continue;
        // The buffer address lives only in the old transfer block, so it is read before
        // PrepareTransfer builds the block anew. Contexts 0 and 1 read, context 2 writes.
        PVOID buffer = context->transfer.UrbBulkOrInterruptTransfer.TransferBuffer;
        PrepareTransfer(context, parked, buffer, context->requestedLength, i < 2);
        SubmitTransfer(context, parked, TransferDone);
    }
}

// Completion routines of the host's kernel run at passive level on a worker, so the D0 completion
// may send the synchronous endpoint resets itself.
NTSTATUS D0Done(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    DeviceRecord* record = Record(device);
    // If D0 failed below, the endpoints are not reset and parked transfers stay parked.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        CountDown(record);
        return STATUS_SUCCESS;
    }
    record->devicePower = PowerDeviceD0;
    ResetPipesAfterPowerUp(record);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, state);
    KIRQL irql;
    // Clearing the flag under its lock, before RestartParked, leaves no gap: a transfer has either
    // parked by now and is found below, or it sees 0 and is sent directly.
    KeAcquireSpinLock(&record->poweredDownLock, &irql);
    InterlockedExchange(&record->poweredDown, 0);
    KeReleaseSpinLock(&record->poweredDownLock, irql);
    RestartParked(record);
    PoStartNextPowerIrp(irp);
    CountDown(record);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    DeviceRecord* record = Record(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Queries come through here too, and they must not change the recorded device state.
    if (stack->MinorFunction == IRP_MN_SET_POWER && NT_SUCCESS(irp->IoStatus.Status)) {
        record->devicePower = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    CountDown(record);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    LONG state = PnpStateOf(record);
    // A removed or not yet started device is answered before CountUp, so these two paths need no
    // CountDown.
    if (state == kRemoved) {
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    if (state == kNotStarted) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(record->lower, irp);
    }
    CountUp(record);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    if (minor == IRP_MN_WAIT_WAKE) {
        PoStartNextPowerIrp(irp);
        CompleteRequest(irp, STATUS_NOT_SUPPORTED);
        CountDown(record);
        return STATUS_NOT_SUPPORTED;
    }
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = PoCallDriver(record->lower, irp);
        CountDown(record);
        return status;
    }
    // Must come before the type and state are used as enums below.
    if (!KnownPowerState(stack)) {
        PoStartNextPowerIrp(irp);
        CompleteRequest(irp, STATUS_INVALID_PARAMETER);
        CountDown(record);
        return STATUS_INVALID_PARAMETER;
    }
    // Marked pending before the call down, since this method returns STATUS_PENDING whatever
    // PoCallDriver gives back; the completion routines deliver the result.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (stack->Parameters.Power.Type == SystemPowerState) {
        IoSetCompletionRoutine(irp, SystemPowerDone, nullptr, TRUE, TRUE, TRUE);
    } else if (minor == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
            // Lifts the hold that makes Usable in the raw channel refuse transfers.
            InterlockedExchange(&record->hold, 0);
            IoSetCompletionRoutine(irp, D0Done, nullptr, TRUE, TRUE, TRUE);
        } else {
            IoSetCompletionRoutine(irp, DeviceDone, nullptr, TRUE, TRUE, TRUE);
        }
    } else {
        if (stack->Parameters.Power.State.DeviceState > PowerDeviceD0) {
            KIRQL irql;
            KeAcquireSpinLock(&record->poweredDownLock, &irql);
            // Set while the query is still on its way down, so transfers started from now on are
            // parked.
            InterlockedExchange(&record->poweredDown, 1);
            KeReleaseSpinLock(&record->poweredDownLock, irql);
        }
        IoSetCompletionRoutine(irp, DeviceDone, nullptr, TRUE, TRUE, TRUE);
    }
    PoCallDriver(record->lower, irp);
    return STATUS_PENDING;
}

// Returns true when the request has been taken over, either parked or already completed as
// cancelled; the caller must then leave it alone. The transfer must be prepared first, because
// RestartParked sends it from what the context holds.
bool ParkIfPoweredDown(DeviceRecord* record, PIRP irp, PipeContext* context) {
    if (record->poweredDown == 0) return false;
    bool user = irp != context->continuousRequest;
    KIRQL irql;
    KeAcquireSpinLock(&record->poweredDownLock, &irql);
    // The test above is a cheap one without the lock; this one decides. Lock order is
    // poweredDownLock, then the context's lock.
    bool park = record->poweredDown != 0;
    if (park) {
        KeAcquireSpinLockAtDpcLevel(&context->lock);
        if (user) {
            irp->Tail.Overlay.DriverContext[0] = context;
            // The continuous request belongs to the driver and gets no cancel routine.
            IoSetCancelRoutine(irp, CancelParked);
        }
        context->parked = irp;
        KeReleaseSpinLockFromDpcLevel(&context->lock);
    }
    KeReleaseSpinLock(&record->poweredDownLock, irql);
    // A cancel that came before the routine was set does not call it, so the flag is checked here.
    // Getting the routine back means this code must complete the request.
    if (park && user && irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeAcquireSpinLock(&context->lock, &irql);
        if (context->parked == irp) context->parked = nullptr;
        KeReleaseSpinLock(&context->lock, irql);
        InterlockedExchange(&context->busy, 0);
        CompleteRequest(irp, STATUS_CANCELLED);
    }
    return park;
}

// Entered with the system's cancel spin lock held, which is released before the context's lock is
// taken. The parked slot tells whether the request is still here, and busy is cleared before
// completion so the pipe can take the next request at once.
void CancelParked(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* context = static_cast<PipeContext*>(irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    bool mine = context->parked == irp;
    if (mine) context->parked = nullptr;
    KeReleaseSpinLock(&context->lock, irql);
    if (!mine) return;
    InterlockedExchange(&context->busy, 0);
    CompleteRequest(irp, STATUS_CANCELLED);
}

}  // namespace rdrwire
