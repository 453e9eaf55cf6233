// The service bridge: smart-card requests of clients are handed through a one-request slot to the
// PC/SC service, which fetches them over its service channel and hands the answers back; the
// first client's open and the last client's close are told to the service the same way. Card
// tracking requests wait in the driver for the card events that the service sets.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/base/user_identity.h"
#include "rdrwire/service_bridge.h"

namespace rdrwire {
namespace {

// The class of the second device interface, under which smart-card clients find the reader.
const GUID kSecondInterface = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

constexpr ULONG kSlotFree = 0;
constexpr ULONG kSlotWaiting = 1;
constexpr ULONG kSlotFetched = 2;

// How long a request waits for the service (the slot, the fetch and the answer) and how long the
// service channel's close waits for the tracking thread to leave the card events.
constexpr LONGLONG kServiceWaitMs = 30000;
constexpr LONGLONG kThreadIdleWaitMs = 5000;

LARGE_INTEGER Relative(LONGLONG ms) {
    LARGE_INTEGER value;
    value.QuadPart = -10000LL * ms;
    return value;
}

// The output buffer of a client's control request.
UCHAR* ClientOutput(PIRP irp) {
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED)
        return static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (irp->MdlAddress == nullptr) return nullptr;
    return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

// ------------------------------------------------------------------------------ card tracking

void CancelTracking(PDEVICE_OBJECT device, PIRP irp) {
    BridgeBlock* bridge = &BridgeDeviceOf(device)->bridge;
    bool mine = bridge->pendingTracking == irp;
    if (mine) bridge->pendingTracking = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (mine) CompleteRequest(irp, STATUS_CANCELLED);
}

// Takes the pending tracking request out; nullptr when none (or its cancel routine has it).
PIRP TakeTracking(BridgeBlock* bridge) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = bridge->pendingTracking;
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr)
        bridge->pendingTracking = nullptr;
    else
        irp = nullptr;
    IoReleaseCancelSpinLock(irql);
    return irp;
}

NTSTATUS QueueTracking(BridgeBlock* bridge, PIRP irp, LONG mode) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (bridge->pendingTracking != nullptr) {
        IoReleaseCancelSpinLock(irql);
        return CompleteRequest(irp, STATUS_DEVICE_BUSY);
    }
    InterlockedExchange(&bridge->trackingMode, mode);
    IoMarkIrpPending(irp);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        CompleteRequest(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    bridge->pendingTracking = irp;
    IoSetCancelRoutine(irp, CancelTracking);
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&bridge->trackingWork, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->modeChanged, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

bool Ending(BridgeBlock* bridge) { return bridge->ending != 0; }

// Waits on the card event of the current mode; true when it was set. The thread-idle handshake
// keeps the service channel's close from closing the event under the wait.
bool WaitForCard(BridgeBlock* bridge) {
    KeClearEvent(&bridge->threadIdle);
    bool card = false;
    if (KeReadStateEvent(&bridge->stop) == 0 && !Ending(bridge)) {
        ExAcquireFastMutex(&bridge->eventsMutex);
        PKEVENT event = bridge->trackingMode != 0 ? bridge->cardInserted : bridge->cardReleased;
        ExReleaseFastMutex(&bridge->eventsMutex);
        if (event != nullptr) {
            PVOID objects[4] = {event, &bridge->stop, &bridge->threadEnd, &bridge->modeChanged};
            NTSTATUS status =
                KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
            card = status == STATUS_WAIT_0;
        }
    }
    KeSetEvent(&bridge->threadIdle, IO_NO_INCREMENT, FALSE);
    return card;
}

void WaitForWork(BridgeBlock* bridge) {
    PVOID objects[2] = {&bridge->trackingWork, &bridge->threadEnd};
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void TrackingThread(PVOID pointer) {
    auto* bridge = static_cast<BridgeBlock*>(pointer);
    if (KeReadStateEvent(&bridge->serviceConnected) != 0) KeClearEvent(&bridge->stop);
    PVOID start[2] = {&bridge->serviceConnected, &bridge->threadEnd};
    KeWaitForMultipleObjects(2, start, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    while (!Ending(bridge)) {
        if (KeReadStateEvent(&bridge->stop) != 0) {
            WaitForWork(bridge);
            if (KeReadStateEvent(&bridge->stop) != 0 && !Ending(bridge)) {
                // Tracking requests while the service channel is closed: wait for its open.
                KeClearEvent(&bridge->trackingWork);
                WaitForWork(bridge);
            }
            continue;
        }
        KeClearEvent(&bridge->modeChanged);
        if (!WaitForCard(bridge)) continue;
        KeClearEvent(&bridge->trackingWork);
        if (PIRP irp = TakeTracking(bridge)) CompleteRequest(irp, STATUS_SUCCESS);
        WaitForWork(bridge);
    }
    KeSetEvent(&bridge->threadIdle, IO_NO_INCREMENT, FALSE);
}

// ------------------------------------------------------------------------------ the slot

// Takes the slot for one hand-off. Who owns the slot is decided by the flag alone; request-idle
// only wakes the waiters, which try again. A fetch never resets it (an empty fetch resetting it
// would leave a waiter asleep in front of a free slot).
NTSTATUS AcquireSlot(BridgeBlock* bridge) {
    LONGLONG deadline = static_cast<LONGLONG>(KeQueryInterruptTime()) + kServiceWaitMs * 10000;
    while (InterlockedCompareExchange(&bridge->slotOwned, 1, 0) != 0) {
        LONGLONG left = deadline - static_cast<LONGLONG>(KeQueryInterruptTime());
        if (left <= 0) return STATUS_IO_TIMEOUT;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -left;
        PVOID objects[2] = {&bridge->requestIdle, &bridge->stop};
        NTSTATUS status =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (status == STATUS_WAIT_1) return STATUS_INVALID_DEVICE_STATE;
    }
    KeClearEvent(&bridge->requestIdle);
    return STATUS_SUCCESS;
}

void ReleaseSlot(BridgeBlock* bridge) {
    InterlockedExchange(&bridge->slotOwned, 0);
    KeSetEvent(&bridge->requestIdle, IO_NO_INCREMENT, FALSE);
}

void ForgetRequest(BridgeBlock* bridge) {
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->slotState = kSlotFree;
    bridge->clientRequest = nullptr;
    KeReleaseSpinLock(&bridge->answerLock, irql);
}

// Hands the request in the slot to the service and waits (bounded) for the answer.
NTSTATUS HandOff(BridgeBlock* bridge, ULONG length) {
    ExAcquireFastMutex(&bridge->eventsMutex);
    if (bridge->waitForRequest == nullptr) {
        ExReleaseFastMutex(&bridge->eventsMutex);
        ForgetRequest(bridge);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The bound counts from the hand-off: its end is fixed before the service is woken, whenever this
    // thread comes to wait.
    LARGE_INTEGER until;
    KeQuerySystemTime(&until);
    until.QuadPart += kServiceWaitMs * 10000;
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->requestLength = length;
    bridge->answerLength = 0;
    bridge->answerStatus = STATUS_SUCCESS;
    bridge->slotState = kSlotWaiting;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    KeClearEvent(&bridge->answerReady);
    KeSetEvent(bridge->waitForRequest, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&bridge->eventsMutex);

    PVOID objects[2] = {&bridge->answerReady, &bridge->stop};
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &until, nullptr);
    ForgetRequest(bridge);
    if (status == STATUS_WAIT_0) return STATUS_SUCCESS;
    if (status == STATUS_WAIT_1) return STATUS_INVALID_DEVICE_STATE;
    // The service never answered: the slot is taken back, a late fetch or answer finds it empty.
    ExAcquireFastMutex(&bridge->eventsMutex);
    if (bridge->waitForRequest != nullptr) KeClearEvent(bridge->waitForRequest);
    ExReleaseFastMutex(&bridge->eventsMutex);
    return STATUS_IO_TIMEOUT;
}

NTSTATUS Notify(BridgeBlock* bridge, UCHAR kind) {
    NTSTATUS status = AcquireSlot(bridge);
    if (!NT_SUCCESS(status)) return status;
    std::memset(bridge->head, 0, sizeof bridge->head);
    bridge->head[0] = kind;
    bridge->clientRequest = nullptr;
    bridge->clientOutputLength = 0;
    status = HandOff(bridge, 2);
    ReleaseSlot(bridge);
    return status;
}

NTSTATUS Forward(BridgeBlock* bridge, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SMARTCARD_SET_PROTOCOL_OLD)
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SMARTCARD_SET_PROTOCOL_NEW;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    NTSTATUS status = AcquireSlot(bridge);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    bridge->head[0] = kBridgeForward;
    bridge->head[1] = stack->MajorFunction;
    bridge->head[2] = stack->MinorFunction;
    bridge->head[3] = 0;
    std::memcpy(bridge->head + 4, &code, 4);
    bridge->clientRequest = irp;
    bridge->clientOutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    status = HandOff(bridge, inputLength + 8);
    ULONG answerLength = bridge->answerLength;
    NTSTATUS answerStatus = bridge->answerStatus;
    ULONG outputLength = bridge->clientOutputLength;
    ReleaseSlot(bridge);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    if (answerLength < 4 || outputLength < answerLength - 4)
        return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
    // The service's status is passed on as it came, except a pending one: the request is over.
    if (answerStatus == STATUS_PENDING) answerStatus = STATUS_IO_DEVICE_ERROR;
    return CompleteRequest(irp, answerStatus, answerLength - 4);
}

NTSTATUS GetRequest(BridgeBlock* bridge, PIRP irp) {
    ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    if (bridge->slotState != kSlotWaiting) {
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return CompleteRequest(irp, STATUS_NO_MORE_ENTRIES);
    }
    ULONG length = bridge->requestLength;
    if (outputLength < length || out == nullptr) {
        bridge->answerStatus = static_cast<NTSTATUS>(0x80000010u);
        bridge->answerLength = 0;
        bridge->slotState = kSlotFetched;
        KeReleaseSpinLock(&bridge->answerLock, irql);
        KeSetEvent(&bridge->answerReady, IO_NO_INCREMENT, FALSE);
        return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
    }
    if (length < 8) {
        std::memcpy(out, bridge->head, length);
    } else {
        std::memcpy(out, bridge->head, 8);
        PIRP client = bridge->clientRequest;
        if (length > 8 && client != nullptr && client->AssociatedIrp.SystemBuffer != nullptr)
            std::memcpy(out + 8, client->AssociatedIrp.SystemBuffer, length - 8);
    }
    bridge->slotState = kSlotFetched;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    ExAcquireFastMutex(&bridge->eventsMutex);
    if (bridge->waitForRequest != nullptr) KeClearEvent(bridge->waitForRequest);
    ExReleaseFastMutex(&bridge->eventsMutex);
    return CompleteRequest(irp, STATUS_SUCCESS, length);
}

NTSTATUS PutAnswer(BridgeBlock* bridge, PIRP irp) {
    ULONG n = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    // An answer counts only for a request the service has fetched and not answered yet.
    if (bridge->slotState != kSlotFetched) {
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (n < 4 || in == nullptr) {
        bridge->answerLength = 0;
        result = STATUS_BUFFER_TOO_SMALL;
    } else {
        bridge->answerLength = n;
        std::memcpy(&bridge->answerStatus, in, 4);
        PIRP client = bridge->clientRequest;
        if (n > 4 && client != nullptr && bridge->clientOutputLength >= n - 4) {
            if (UCHAR* out = ClientOutput(client)) std::memcpy(out, in + 4, n - 4);
            bridge->clientRequest = nullptr;
        }
    }
    bridge->slotState = kSlotFree;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    KeSetEvent(&bridge->answerReady, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->requestIdle, IO_NO_INCREMENT, FALSE);
    return CompleteRequest(irp, result);
}

PKEVENT CreateNamedEvent(const char* prefix, ULONG port, HANDLE* handle) {
    char narrow[96];
    std::snprintf(narrow, sizeof narrow, "\\BaseNamedObjects\\%s%02u", prefix, port % 100);
    WCHAR wide[96];
    ULONG i = 0;
    for (; narrow[i] != 0 && i + 1 < 96; ++i) wide[i] = static_cast<WCHAR>(narrow[i]);
    wide[i] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide);
    return IoCreateNotificationEvent(&name, handle);
}

void CloseNamedEvent(PKEVENT* event, HANDLE* handle) {
    if (*handle != nullptr) ZwClose(*handle);
    *handle = nullptr;
    *event = nullptr;
}

bool Equals(PCUNICODE_STRING name, PCWSTR text) {
    UNICODE_STRING other;
    RtlInitUnicodeString(&other, text);
    return RtlEqualUnicodeString(name, &other, FALSE) != 0;
}

bool StartsWith(PCUNICODE_STRING name, PCWSTR text) {
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, text);
    return RtlPrefixUnicodeString(&prefix, name, FALSE) != 0;
}

}  // namespace

bool ServiceUser(PFILE_OBJECT file) {
    if (file == nullptr) return false;
    return file->OpenerUserId == static_cast<ULONG>(::geteuid()) ||
           platform::IsPrivilegedUser(file->OpenerUserId);
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

OpenKind ClassifyOpen(PFILE_OBJECT file) {
    if (file == nullptr || file->FileName.Length == 0 || file->FileName.Buffer == nullptr)
        return OpenKind::SmartCardClient;
    if (Equals(&file->FileName, kRawFileName)) return OpenKind::RawChannel;
    if (Equals(&file->FileName, kProbeFileName)) return OpenKind::PresenceProbe;
    if (StartsWith(&file->FileName, kServicePrefix)) return OpenKind::ServiceChannel;
    return OpenKind::SmartCardClient;
}

void DisableSecondInterface(BridgeDevice* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->secondInterfaceLock, &irql);
    LONG was = InterlockedExchange(&record->secondInterfaceEnabled, 0);
    KeReleaseSpinLock(&record->secondInterfaceLock, irql);
    if (was != 0 && record->secondInterfaceLink.Buffer != nullptr)
        IoSetDeviceInterfaceState(&record->secondInterfaceLink, FALSE);
}

void BridgeInit(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    std::memset(static_cast<void*>(bridge), 0, sizeof *bridge);
    bridge->device = record;
    ExInitializeFastMutex(&bridge->eventsMutex);
    KeInitializeSpinLock(&bridge->answerLock);
    for (KEVENT* event : {&bridge->answerReady, &bridge->serviceConnected, &bridge->trackingWork,
                          &bridge->stop, &bridge->threadIdle, &bridge->requestIdle, &bridge->threadEnd})
        KeInitializeEvent(event, NotificationEvent, FALSE);
    KeInitializeEvent(&bridge->modeChanged, SynchronizationEvent, FALSE);
    // The thread is idle until it waits on a card event.
    KeSetEvent(&bridge->threadIdle, IO_NO_INCREMENT, FALSE);
}

NTSTATUS BridgeStartTracking(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    InterlockedExchange(&bridge->ending, 0);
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

void BridgeEndTracking(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    InterlockedExchange(&bridge->ending, 1);
    KeSetEvent(&bridge->stop, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->trackingWork, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->threadEnd, IO_NO_INCREMENT, FALSE);
}

void BridgeWaitTrackingEnd(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    if (bridge->thread == nullptr) return;
    BridgeEndTracking(record);
    if (bridge->threadObject != nullptr) {
        KeWaitForSingleObject(bridge->threadObject, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(bridge->threadObject);
    }
    ZwClose(bridge->thread);
    bridge->thread = nullptr;
    bridge->threadObject = nullptr;
}

void BridgeResumeTracking(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    BridgeWaitTrackingEnd(record);
    if (KeReadStateEvent(&bridge->serviceConnected) != 0) KeClearEvent(&bridge->stop);
    BridgeStartTracking(record);
}

void BridgeCleanup(BridgeDevice* record, PFILE_OBJECT file) {
    BridgeBlock* bridge = &record->bridge;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = bridge->pendingTracking;
    bool mine = irp != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject == file &&
                IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (mine) bridge->pendingTracking = nullptr;
    IoReleaseCancelSpinLock(irql);
    if (mine) CompleteRequest(irp, STATUS_CANCELLED);
}

void BridgeCancelTracking(BridgeDevice* record) {
    if (PIRP irp = TakeTracking(&record->bridge)) CompleteRequest(irp, STATUS_CANCELLED);
}

void BridgeCloseEvents(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    ExAcquireFastMutex(&bridge->eventsMutex);
    CloseNamedEvent(&bridge->cardInserted, &bridge->cardInsertedHandle);
    CloseNamedEvent(&bridge->cardReleased, &bridge->cardReleasedHandle);
    CloseNamedEvent(&bridge->waitForRequest, &bridge->waitForRequestHandle);
    ExReleaseFastMutex(&bridge->eventsMutex);
}

NTSTATUS BridgeServiceOpen(BridgeDevice* record, PIRP irp) {
    BridgeBlock* bridge = &record->bridge;
    if (!ServiceUser(IoGetCurrentIrpStackLocation(irp)->FileObject)) return STATUS_ACCESS_DENIED;
    if (InterlockedIncrement(&bridge->serviceOpenCount) != 1) {
        InterlockedDecrement(&bridge->serviceOpenCount);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (record->secondInterfaceLink.Buffer == nullptr)
        IoRegisterDeviceInterface(record->pdo, &kSecondInterface, nullptr, &record->secondInterfaceLink);
    ExAcquireFastMutex(&bridge->eventsMutex);
    bridge->waitForRequest = CreateNamedEvent("CARDSVC_KERNEL_EVENT_WAIT_FOR_REQUEST_", record->ctPort,
                                              &bridge->waitForRequestHandle);
    bridge->cardInserted =
        CreateNamedEvent("CARDSVC_KERNEL_EVENT_CARD_INSERTED_", record->ctPort, &bridge->cardInsertedHandle);
    bridge->cardReleased =
        CreateNamedEvent("CARDSVC_KERNEL_EVENT_CARD_RELEASED_", record->ctPort, &bridge->cardReleasedHandle);
    ExReleaseFastMutex(&bridge->eventsMutex);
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

void BridgeServiceClose(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    KeClearEvent(&bridge->serviceConnected);
    DisableSecondInterface(record);
    KeClearEvent(&bridge->trackingWork);
    KeSetEvent(&bridge->stop, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = Relative(kThreadIdleWaitMs);
    if (bridge->thread != nullptr)
        KeWaitForSingleObject(&bridge->threadIdle, Executive, KernelMode, FALSE, &timeout);
    BridgeCloseEvents(record);
    InterlockedDecrement(&bridge->serviceOpenCount);
}

NTSTATUS BridgeFirstClientOpen(BridgeDevice* record) {
    if (KeReadStateEvent(&record->bridge.serviceConnected) == 0) return kStatusNoRawChannel;
    return Notify(&record->bridge, kBridgeFirstClient);
}

void BridgeLastClientClose(BridgeDevice* record) {
    if (KeReadStateEvent(&record->bridge.serviceConnected) != 0) Notify(&record->bridge, kBridgeLastClient);
    BridgeCancelTracking(record);
}

NTSTATUS BridgeDeviceControl(BridgeDevice* record, PIRP irp) {
    BridgeBlock* bridge = &record->bridge;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    LONG state = __atomic_load_n(&record->pnpState, __ATOMIC_SEQ_CST);
    if (state == kSurpriseRemoved || state == kRemoved)
        return CompleteRequest(irp, STATUS_DEVICE_NOT_CONNECTED);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
        case IOCTL_SMARTCARD_IS_PRESENT:
            return QueueTracking(bridge, irp, 1);
        case IOCTL_SMARTCARD_IS_ABSENT:
            return QueueTracking(bridge, irp, 0);
        case IOCTL_SCBRIDGE_GET_REQUEST:
        case IOCTL_SCBRIDGE_PUT_ANSWER:
        case IOCTL_SCBRIDGE_INIT_IFD:
            if (ClassifyOpen(stack->FileObject) != OpenKind::ServiceChannel)
                return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
            if (code == IOCTL_SCBRIDGE_GET_REQUEST) return GetRequest(bridge, irp);
            if (code == IOCTL_SCBRIDGE_PUT_ANSWER) return PutAnswer(bridge, irp);
            return CompleteRequest(irp, STATUS_SUCCESS);
        default:
            return Forward(bridge, irp);
    }
}

}  // namespace rdrwire
