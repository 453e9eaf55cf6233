// The service bridge's per-reader block and the card-tracking thread: the service channel's open and
// close, the smart-card client's first open and last close, and the bridge's control requests.
#include <cstring>

#include "rdrwire/driver_internal.h"

namespace rdrwire {
namespace {

// The class of the second device interface, under which smart-card clients find the reader.
const GUID kSecondInterface = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

void TrackingThread(PVOID pointer) {
    auto* bridge = static_cast<BridgeBlock*>(pointer);
    KeWaitForSingleObject(&bridge->threadEnd, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

void BridgeInit(DeviceRecord* record) {
    BridgeBlock* bridge = &record->bridge;
    std::memset(static_cast<void*>(bridge), 0, sizeof *bridge);
    bridge->device = record;
    KeInitializeEvent(&bridge->stop, NotificationEvent, FALSE);
    KeInitializeEvent(&bridge->trackingWork, NotificationEvent, FALSE);
    KeInitializeEvent(&bridge->requestIdle, NotificationEvent, FALSE);
    KeInitializeEvent(&bridge->serviceConnected, NotificationEvent, FALSE);
    KeInitializeEvent(&bridge->threadEnd, NotificationEvent, FALSE);
}

NTSTATUS BridgeStartTracking(DeviceRecord* record) {
    BridgeBlock* bridge = &record->bridge;
    KeClearEvent(&bridge->threadEnd);
    NTSTATUS status =
        PsCreateSystemThread(&bridge->thread, 0, nullptr, nullptr, nullptr, TrackingThread, bridge);
    if (!NT_SUCCESS(status)) {
        bridge->thread = nullptr;
        return status;
    }
    status =
        ObReferenceObjectByHandle(bridge->thread, 0, nullptr, KernelMode, &bridge->threadObject, nullptr);
    if (!NT_SUCCESS(status)) bridge->threadObject = nullptr;
    return STATUS_SUCCESS;
}

void BridgeEndTracking(DeviceRecord* record) {
    KeSetEvent(&record->bridge.threadEnd, IO_NO_INCREMENT, FALSE);
}

void BridgeWaitTrackingEnd(DeviceRecord* record) {
    BridgeBlock* bridge = &record->bridge;
    if (bridge->thread == nullptr) return;
    KeSetEvent(&bridge->threadEnd, IO_NO_INCREMENT, FALSE);
    if (bridge->threadObject != nullptr) {
        KeWaitForSingleObject(bridge->threadObject, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(bridge->threadObject);
    }
    ZwClose(bridge->thread);
    bridge->thread = nullptr;
    bridge->threadObject = nullptr;
}

void BridgeCancelTracking(DeviceRecord*) {}

void BridgeCloseEvents(DeviceRecord*) {}

NTSTATUS BridgeServiceOpen(DeviceRecord* record, PIRP) {
    BridgeBlock* bridge = &record->bridge;
    if (InterlockedIncrement(&bridge->serviceOpenCount) != 1) {
        InterlockedDecrement(&bridge->serviceOpenCount);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (record->secondInterfaceLink.Buffer == nullptr)
        IoRegisterDeviceInterface(record->pdo, &kSecondInterface, nullptr, &record->secondInterfaceLink);
    KeClearEvent(&bridge->stop);
    KeSetEvent(&bridge->trackingWork, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->requestIdle, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->serviceConnected, IO_NO_INCREMENT, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&record->secondInterfaceLock, &irql);
    LONG was = InterlockedExchange(&record->secondInterfaceEnabled, 1);
    KeReleaseSpinLock(&record->secondInterfaceLock, irql);
    if (was == 0 && record->secondInterfaceLink.Buffer != nullptr)
        IoSetDeviceInterfaceState(&record->secondInterfaceLink, TRUE);
    return STATUS_SUCCESS;
}

void BridgeServiceClose(DeviceRecord* record) {
    BridgeBlock* bridge = &record->bridge;
    KeClearEvent(&bridge->serviceConnected);
    DisableSecondInterface(record);
    KeClearEvent(&bridge->trackingWork);
    KeSetEvent(&bridge->stop, IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&bridge->serviceOpenCount);
}

NTSTATUS BridgeFirstClientOpen(DeviceRecord* record) {
    if (KeReadStateEvent(&record->bridge.serviceConnected) == 0) return kStatusNoRawChannel;
    return STATUS_SUCCESS;
}

void BridgeLastClientClose(DeviceRecord*) {}

NTSTATUS BridgeDeviceControl(DeviceRecord* record, PIRP irp) {
    LONG state = PnpStateOf(record);
    if (state == kSurpriseRemoved || state == kRemoved) return CompleteRequest(irp, STATUS_DELETE_PENDING);
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace rdrwire
