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
// How long the service's waiting fetch stays in the driver without a request: the watch thread looks
// at it this often, so it ends empty after one to two of these.
constexpr LONGLONG kFetchWaitMs = 2000;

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

// The request event is cleared under answerLock, which the service channel's close also takes to
// drop the event: a fetch need not wait for the fast mutex that a forward holds while it wakes the
// service (the service's fetch came while the forward still held it, and slept).
void ClearRequestEventLocked(BridgeBlock* bridge) {
    if (bridge->waitForRequest != nullptr) KeClearEvent(bridge->waitForRequest);
}

// Takes the forwarded request out of the slot unless its cancel routine has it already (which then
// completes it); `sequence` 0 takes whichever is there, another only that request. answerLock held.
// The caller completes what it got and frees the slot.
PIRP TakeForwardLocked(BridgeBlock* bridge, ULONG sequence) {
    PIRP irp = bridge->clientRequest;
    if (irp == nullptr || bridge->slotState == kSlotFree ||
        (sequence != 0 && bridge->forwardSequence != sequence))
        return nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    if (bridge->slotState == kSlotWaiting) ClearRequestEventLocked(bridge);
    bridge->clientRequest = nullptr;
    bridge->slotState = kSlotFree;
    return irp;
}

// What a fetch of the waiting request leaves to do once answerLock is released.
struct Fetched {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = 0;
    PIRP client = nullptr;          // a forwarded request too long for the fetch: it ends too
    bool notificationEnded = false;  // a notification too long for the fetch: its sender is told
};

// Hands the waiting request to a fetch whose buffer is `out`. answerLock held, the slot waiting.
Fetched FetchLocked(BridgeBlock* bridge, UCHAR* out, ULONG outputLength) {
    Fetched result;
    const ULONG length = bridge->requestLength;
    if (outputLength < length || out == nullptr) {
        // The request cannot be fetched: it ends as an answer shorter than its status would.
        if (bridge->clientRequest == nullptr) {
            bridge->answerStatus = static_cast<NTSTATUS>(0x80000010u);
            bridge->answerLength = 0;
            bridge->slotState = kSlotFetched;
            result.notificationEnded = true;
        } else {
            result.client = TakeForwardLocked(bridge, 0);
        }
        result.status = STATUS_BUFFER_TOO_SMALL;
        return result;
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
    ClearRequestEventLocked(bridge);
    result.length = length;
    return result;
}

// Completes a fetch (and what its FetchLocked left to do), answerLock released.
NTSTATUS FinishFetch(BridgeBlock* bridge, PIRP irp, const Fetched& fetched) {
    if (fetched.notificationEnded) KeSetEvent(&bridge->answerReady, IO_NO_INCREMENT, FALSE);
    if (fetched.client != nullptr) {
        ReleaseSlot(bridge);
        CompleteRequest(fetched.client, STATUS_BUFFER_TOO_SMALL);
    }
    return CompleteRequest(irp, fetched.status, fetched.length);
}

// Takes the service's waiting fetch out unless its cancel routine has it already. answerLock held.
PIRP TakePendingFetchLocked(BridgeBlock* bridge) {
    PIRP irp = bridge->pendingFetch;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    bridge->pendingFetch = nullptr;
    return irp;
}

// A request has just been put in the slot: the service's waiting fetch, if there is one, takes it at
// once (and is returned in `fetch` to be finished once answerLock is released) in place of the request
// event. answerLock held.
Fetched FetchWaitingLocked(BridgeBlock* bridge, PIRP* fetch) {
    *fetch = TakePendingFetchLocked(bridge);
    if (*fetch == nullptr) return {};
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(*fetch);
    return FetchLocked(bridge, static_cast<UCHAR*>((*fetch)->AssociatedIrp.SystemBuffer),
                       stack->Parameters.DeviceIoControl.OutputBufferLength);
}

// Ends the service's waiting fetch with `status`; with `expiredOnly`, only one past its bound.
void EndFetch(BridgeBlock* bridge, NTSTATUS status, bool expiredOnly) {
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    PIRP irp = nullptr;
    if (bridge->pendingFetch != nullptr) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (!expiredOnly || now.QuadPart >= bridge->fetchDeadline.QuadPart) irp = TakePendingFetchLocked(bridge);
    }
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (irp != nullptr) CompleteRequest(irp, status);
}

void CancelFetch(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BridgeBlock* bridge = &BridgeDeviceOf(device)->bridge;
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    if (bridge->pendingFetch == irp) bridge->pendingFetch = nullptr;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    CompleteRequest(irp, STATUS_CANCELLED);
}

// Hands the notification in the slot to the service and waits (bounded) for the answer.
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
    KeClearEvent(&bridge->answerReady);
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->requestLength = length;
    bridge->answerLength = 0;
    bridge->answerStatus = STATUS_SUCCESS;
    bridge->slotState = kSlotWaiting;
    PIRP fetch = nullptr;
    const Fetched fetched = FetchWaitingLocked(bridge, &fetch);
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (fetch == nullptr) KeSetEvent(bridge->waitForRequest, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&bridge->eventsMutex);
    if (fetch != nullptr) FinishFetch(bridge, fetch, fetched);

    PVOID objects[2] = {&bridge->answerReady, &bridge->stop};
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &until, nullptr);
    if (status == STATUS_WAIT_0) {
        ForgetRequest(bridge);
        return STATUS_SUCCESS;
    }
    // The service never answered: the slot is taken back, a late fetch or answer finds it empty.
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->slotState = kSlotFree;
    bridge->clientRequest = nullptr;
    ClearRequestEventLocked(bridge);
    KeReleaseSpinLock(&bridge->answerLock, irql);
    return status == STATUS_WAIT_1 ? STATUS_INVALID_DEVICE_STATE : STATUS_IO_TIMEOUT;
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

// ------------------------------------------------------------------------------ forwarded requests
//
// A client's request does not hold a host thread while the service works on it: it waits in the slot,
// pending, and the service's answer completes it on the thread that brought the answer. Its cancel,
// its bound (the watch thread), the service channel's close and the device's end complete it
// otherwise. Each of them takes it out of the slot under answerLock first, and only one can: the
// others find the slot empty (or no longer theirs) and leave it.

// Ends the forwarded request in the slot (when `sequence` still names it) with `status`.
void EndForward(BridgeBlock* bridge, ULONG sequence, NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    PIRP irp = TakeForwardLocked(bridge, sequence);
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (irp == nullptr) return;
    ReleaseSlot(bridge);
    CompleteRequest(irp, status);
}

void CancelForward(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BridgeBlock* bridge = &BridgeDeviceOf(device)->bridge;
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    const bool inSlot = bridge->clientRequest == irp;
    if (inSlot) {
        if (bridge->slotState == kSlotWaiting) ClearRequestEventLocked(bridge);
        bridge->clientRequest = nullptr;
        bridge->slotState = kSlotFree;
    }
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (inSlot) ReleaseSlot(bridge);
    CompleteRequest(irp, STATUS_CANCELLED);
}

// The watch thread: sleeps until the forwarded request's bound (or, with none, until one comes, and
// never longer than one bound) and ends a request still unanswered then. It is woken only when a
// request comes while it had none, so a steady flow of requests costs it one wake-up per bound, not
// one per request.
void WatchThread(PVOID pointer) {
    auto* bridge = static_cast<BridgeBlock*>(pointer);
    while (!Ending(bridge)) {
        KIRQL irql;
        KeAcquireSpinLock(&bridge->answerLock, &irql);
        const bool waiting = bridge->clientRequest != nullptr;
        const ULONG sequence = bridge->forwardSequence;
        // With no request waiting it looks at the service's waiting fetch once per fetch bound.
        LARGE_INTEGER until = waiting ? bridge->forwardDeadline : Relative(kFetchWaitMs);
        bridge->watchIdle = waiting ? 0 : 1;
        KeReleaseSpinLock(&bridge->answerLock, irql);
        PVOID objects[2] = {&bridge->watchWork, &bridge->threadEnd};
        NTSTATUS status =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &until, nullptr);
        if (status == STATUS_TIMEOUT) EndForward(bridge, sequence, STATUS_IO_TIMEOUT);
        EndFetch(bridge, STATUS_NO_MORE_ENTRIES, true);
    }
}

NTSTATUS Forward(BridgeBlock* bridge, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SMARTCARD_SET_PROTOCOL_OLD)
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SMARTCARD_SET_PROTOCOL_NEW;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    NTSTATUS status = AcquireSlot(bridge);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    // The fast mutex keeps the request event open until the service has been woken.
    ExAcquireFastMutex(&bridge->eventsMutex);
    if (bridge->waitForRequest == nullptr) {
        ExReleaseFastMutex(&bridge->eventsMutex);
        ReleaseSlot(bridge);
        return CompleteRequest(irp, STATUS_OBJECT_TYPE_MISMATCH);
    }
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->head[0] = kBridgeForward;
    bridge->head[1] = stack->MajorFunction;
    bridge->head[2] = stack->MinorFunction;
    bridge->head[3] = 0;
    std::memcpy(bridge->head + 4, &code, 4);
    bridge->clientRequest = irp;
    bridge->clientOutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    bridge->requestLength = inputLength + 8;
    bridge->answerLength = 0;
    bridge->answerStatus = STATUS_SUCCESS;
    bridge->slotState = kSlotWaiting;
    KeQuerySystemTime(&bridge->forwardDeadline);
    bridge->forwardDeadline.QuadPart += kServiceWaitMs * 10000;
    if (++bridge->forwardSequence == 0) bridge->forwardSequence = 1;
    const bool wakeWatch = bridge->watchIdle != 0;
    bridge->watchIdle = 0;
    IoSetCancelRoutine(irp, CancelForward);
    // Cancelled before its cancel routine was set, or the service channel or the device ended before
    // the request was in the slot (their end looks at the slot after setting stop): taken back.
    PIRP back = nullptr;
    NTSTATUS backStatus = STATUS_CANCELLED;
    if (irp->Cancel || KeReadStateEvent(&bridge->stop) != 0) {
        backStatus = irp->Cancel ? STATUS_CANCELLED : STATUS_INVALID_DEVICE_STATE;
        back = TakeForwardLocked(bridge, 0);
    }
    PIRP fetch = nullptr;
    const Fetched fetched = back == nullptr ? FetchWaitingLocked(bridge, &fetch) : Fetched{};
    KeReleaseSpinLock(&bridge->answerLock, irql);
    // From here the request may be complete already (answered, cancelled): it is not touched again.
    if (back == nullptr && fetch == nullptr) KeSetEvent(bridge->waitForRequest, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&bridge->eventsMutex);
    if (wakeWatch) KeSetEvent(&bridge->watchWork, IO_NO_INCREMENT, FALSE);
    if (fetch != nullptr) FinishFetch(bridge, fetch, fetched);
    if (back != nullptr) {
        ReleaseSlot(bridge);
        CompleteRequest(back, backStatus);
    }
    return STATUS_PENDING;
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
    const Fetched fetched = FetchLocked(bridge, out, outputLength);
    KeReleaseSpinLock(&bridge->answerLock, irql);
    return FinishFetch(bridge, irp, fetched);
}

// Hands the service's answer (`n` bytes: the status, then the output) to the request it fetched.
NTSTATUS Answer(BridgeBlock* bridge, const UCHAR* in, ULONG n) {
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    // An answer counts only for a request the service has fetched and not answered yet.
    if (bridge->slotState != kSlotFetched) {
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS result = n < 4 || in == nullptr ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    if (bridge->clientRequest == nullptr) {
        // A notification: its sender waits for the answer.
        bridge->answerLength = NT_SUCCESS(result) ? n : 0;
        if (NT_SUCCESS(result)) std::memcpy(&bridge->answerStatus, in, 4);
        bridge->slotState = kSlotFree;
        KeReleaseSpinLock(&bridge->answerLock, irql);
        KeSetEvent(&bridge->answerReady, IO_NO_INCREMENT, FALSE);
        return result;
    }
    const ULONG outputLength = bridge->clientOutputLength;
    PIRP client = TakeForwardLocked(bridge, 0);
    if (client == nullptr) {  // cancelled at this moment: its cancel routine ends it
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS clientStatus = STATUS_BUFFER_TOO_SMALL;
    ULONG information = 0;
    if (NT_SUCCESS(result) && outputLength >= n - 4) {
        // The service's status is passed on as it came, except a pending one: the request is over.
        std::memcpy(&clientStatus, in, 4);
        if (clientStatus == STATUS_PENDING) clientStatus = STATUS_IO_DEVICE_ERROR;
        if (n > 4)
            if (UCHAR* out = ClientOutput(client)) std::memcpy(out, in + 4, n - 4);
        information = n - 4;
    }
    KeReleaseSpinLock(&bridge->answerLock, irql);
    ReleaseSlot(bridge);
    CompleteRequest(client, clientStatus, information);
    return result;
}

NTSTATUS PutAnswer(BridgeBlock* bridge, PIRP irp) {
    ULONG n = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    return CompleteRequest(irp, Answer(bridge, static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer), n));
}

// The service's answer (if its input holds one) and its fetch of the next request in one call. With no
// request waiting, the fetch waits in the driver, marked pending: the next request completes it (in
// place of the request event and a second call), or its cancel, its bound or the end of the service
// channel or the device. One fetch waits at a time.
NTSTATUS AnswerFetch(BridgeBlock* bridge, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The answer is taken first: the request's bytes come into the same buffer. One that reaches
    // nobody (its request ended meanwhile) or is too short is handled as PUT_ANSWER handles it; the
    // fetch goes on either way.
    if (inputLength > 0) Answer(bridge, buffer, inputLength);
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    if (bridge->slotState == kSlotWaiting) {
        const Fetched fetched = FetchLocked(bridge, buffer, outputLength);
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return FinishFetch(bridge, irp, fetched);
    }
    // No waiting while the bridge stops (nothing would end the wait by its bound), nor beside another.
    NTSTATUS refused = STATUS_SUCCESS;
    if (KeReadStateEvent(&bridge->stop) != 0 || Ending(bridge))
        refused = STATUS_INVALID_DEVICE_STATE;
    else if (bridge->pendingFetch != nullptr)
        refused = STATUS_DEVICE_BUSY;
    if (refused != STATUS_SUCCESS) {
        KeReleaseSpinLock(&bridge->answerLock, irql);
        return CompleteRequest(irp, refused);
    }
    IoMarkIrpPending(irp);
    bridge->pendingFetch = irp;
    KeQuerySystemTime(&bridge->fetchDeadline);
    bridge->fetchDeadline.QuadPart += kFetchWaitMs * 10000;
    IoSetCancelRoutine(irp, CancelFetch);
    // Cancelled before its cancel routine was set: taken back (unless that routine has it now).
    PIRP back = irp->Cancel ? TakePendingFetchLocked(bridge) : nullptr;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (back != nullptr) CompleteRequest(back, STATUS_CANCELLED);
    return STATUS_PENDING;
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
    KeInitializeEvent(&bridge->watchWork, SynchronizationEvent, FALSE);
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
    status = PsCreateSystemThread(&bridge->watchThread, 0, nullptr, nullptr, nullptr, WatchThread, bridge);
    if (!NT_SUCCESS(status)) {
        // Without it no forwarded request could end by its bound: the tracking thread ends as well.
        bridge->watchThread = nullptr;
        BridgeWaitTrackingEnd(record);
        return status;
    }
    status = ObReferenceObjectByHandle(bridge->watchThread, 0, nullptr, KernelMode, &bridge->watchThreadObject,
                                       nullptr);
    if (!NT_SUCCESS(status)) bridge->watchThreadObject = nullptr;
    return STATUS_SUCCESS;
}

void BridgeEndTracking(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    InterlockedExchange(&bridge->ending, 1);
    KeSetEvent(&bridge->stop, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->trackingWork, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&bridge->threadEnd, IO_NO_INCREMENT, FALSE);
    EndForward(bridge, 0, STATUS_INVALID_DEVICE_STATE);
    EndFetch(bridge, STATUS_INVALID_DEVICE_STATE, false);
}

namespace {
void JoinSystemThread(HANDLE* thread, PVOID* object) {
    if (*thread == nullptr) return;
    if (*object != nullptr) {
        KeWaitForSingleObject(*object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(*object);
    }
    ZwClose(*thread);
    *thread = nullptr;
    *object = nullptr;
}
}  // namespace

void BridgeWaitTrackingEnd(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    if (bridge->thread == nullptr && bridge->watchThread == nullptr) return;
    BridgeEndTracking(record);
    JoinSystemThread(&bridge->thread, &bridge->threadObject);
    JoinSystemThread(&bridge->watchThread, &bridge->watchThreadObject);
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
    // The service's waiting fetch through this handle ends with it.
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    PIRP fetch = bridge->pendingFetch != nullptr &&
                         IoGetCurrentIrpStackLocation(bridge->pendingFetch)->FileObject == file
                     ? TakePendingFetchLocked(bridge)
                     : nullptr;
    KeReleaseSpinLock(&bridge->answerLock, irql);
    if (fetch != nullptr) CompleteRequest(fetch, STATUS_CANCELLED);
}

void BridgeCancelTracking(BridgeDevice* record) {
    if (PIRP irp = TakeTracking(&record->bridge)) CompleteRequest(irp, STATUS_CANCELLED);
}

void BridgeCloseEvents(BridgeDevice* record) {
    BridgeBlock* bridge = &record->bridge;
    ExAcquireFastMutex(&bridge->eventsMutex);
    // Dropped under answerLock too: a fetch clears it under that lock alone.
    KIRQL irql;
    KeAcquireSpinLock(&bridge->answerLock, &irql);
    bridge->waitForRequest = nullptr;
    KeReleaseSpinLock(&bridge->answerLock, irql);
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
    // A forwarded request the service fetched, or had still to fetch, has no one to answer it now.
    EndForward(bridge, 0, STATUS_INVALID_DEVICE_STATE);
    EndFetch(bridge, STATUS_INVALID_DEVICE_STATE, false);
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
        case IOCTL_SCBRIDGE_ANSWER_FETCH:
            if (ClassifyOpen(stack->FileObject) != OpenKind::ServiceChannel)
                return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
            if (code == IOCTL_SCBRIDGE_GET_REQUEST) return GetRequest(bridge, irp);
            if (code == IOCTL_SCBRIDGE_PUT_ANSWER) return PutAnswer(bridge, irp);
            if (code == IOCTL_SCBRIDGE_ANSWER_FETCH) return AnswerFetch(bridge, irp);
            return CompleteRequest(irp, STATUS_SUCCESS);
        default:
            return Forward(bridge, irp);
    }
}

}  // namespace rdrwire
