// The four kinds of open of a reader device, told apart by the file name after the device name, with
// their create, close and cleanup rules.
#include "rdrwire/driver_internal.h"

namespace rdrwire {
namespace {

NTSTATUS CreateRaw(DeviceRecord* record) {
    if (PnpStateOf(record) != kWorking || record->interfaceInfo == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (InterlockedIncrement(&record->rawOpenCount) != 1) {
        InterlockedDecrement(&record->rawOpenCount);
        return STATUS_INVALID_DEVICE_STATE;
    }
    IoCreateSymbolicLink(&record->serviceLink, &record->pdoNameString);
    return STATUS_SUCCESS;
}

NTSTATUS CreateClient(DeviceRecord* record, PFILE_OBJECT file) {
    // Another user's smart-card requests go through the smart-card service, never straight to the
    // reader under its exclusive connections.
    if (!ServiceUser(file)) return STATUS_ACCESS_DENIED;
    if (InterlockedIncrement(&record->bridge.clientCount) != 1) return STATUS_SUCCESS;
    NTSTATUS status = BridgeFirstClientOpen(record);
    if (!NT_SUCCESS(status)) InterlockedDecrement(&record->bridge.clientCount);
    return status;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    OpenKind kind = ClassifyOpen(file);
    if (kind == OpenKind::RawChannel) return CompleteRequest(irp, CreateRaw(record));
    if (record->rawOpenCount != 1) return CompleteRequest(irp, kStatusNoRawChannel);
    switch (kind) {
        case OpenKind::SmartCardClient:
            return CompleteRequest(irp, CreateClient(record, file));
        case OpenKind::ServiceChannel:
            return CompleteRequest(irp, BridgeServiceOpen(record, irp));
        default:
            return CompleteRequest(irp, STATUS_SUCCESS);
    }
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    switch (ClassifyOpen(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
        case OpenKind::RawChannel:
            InterlockedDecrement(&record->rawOpenCount);
            IoDeleteSymbolicLink(&record->serviceLink);
            break;
        case OpenKind::SmartCardClient:
            if (InterlockedDecrement(&record->bridge.clientCount) == 0) BridgeLastClientClose(record);
            break;
        case OpenKind::ServiceChannel:
            BridgeServiceClose(record);
            break;
        case OpenKind::PresenceProbe:
            break;
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// The pipes' requests are the raw holder's: only the raw handle's own cleanup ends them, never the
// cleanup of a probe or client that another process opened beside it.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    CountUp(record);
    if (ClassifyOpen(file) == OpenKind::RawChannel) {
        if (record->continuous != 0)
            CancelWaitingReads(record, STATUS_CANCELLED);
        else
            AbortBusyPipes(record);
    }
    BridgeCleanup(record, file);
    CountDown(record);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

}  // namespace rdrwire
