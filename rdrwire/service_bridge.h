// The service bridge of a reader device, shared by the USB reader driver and the virtual reader
// driver: the open kinds told apart by file name, the one-request slot through which smart-card
// requests reach the PC/SC service and its answers come back, the open and close notifications,
// the second device interface and card tracking. Not the raw channel, which only USB readers have.
#pragma once

#include "platform/kernel/wdm.h"
#include "rdrwire/raw_channel.h"

namespace rdrwire {

enum PnpState : LONG {
    kNotStarted = 0,
    kStopped = 1,
    kWorking = 2,
    kStopPending = 3,
    kRemovePending = 4,
    kSurpriseRemoved = 5,
    kRemoved = 6,
};

struct BridgeDevice;

// What the service bridge keeps per reader.
struct BridgeBlock {
    BridgeDevice* device;
    // The named events, present while the service channel is open (guarded by eventsMutex).
    PKEVENT cardInserted;
    PKEVENT cardReleased;
    PKEVENT waitForRequest;
    HANDLE cardInsertedHandle;
    HANDLE cardReleasedHandle;
    HANDLE waitForRequestHandle;
    FAST_MUTEX eventsMutex;
    HANDLE thread;
    PVOID threadObject;
    KEVENT answerReady;
    KEVENT serviceConnected;
    KEVENT trackingWork;
    KEVENT stop;
    KEVENT threadIdle;
    KEVENT requestIdle;
    KEVENT threadEnd;    // the card-tracking thread is to end
    KEVENT modeChanged;  // a tracking request was queued: the thread looks at its mode again
    // The thread that ends a forwarded request the service leaves unanswered past its bound.
    HANDLE watchThread;
    PVOID watchThreadObject;
    KEVENT watchWork;  // a request came while the watch thread had none (synchronization event)
    // The request/answer slot (guarded by answerLock). A forwarded client request waits in it,
    // marked pending, until the service's answer, its cancel, its bound or the service's or the
    // device's end completes it: whoever takes it out of the slot completes it, exactly once.
    UCHAR head[8];
    PIRP clientRequest;
    LARGE_INTEGER forwardDeadline;  // system time at which the forwarded request ends unanswered
    ULONG forwardSequence;          // counts forwarded requests, so that a bound ends only its own
    LONG watchIdle;                 // the watch thread waits for watchWork, not for a deadline
    ULONG clientOutputLength;
    ULONG requestLength;
    ULONG answerLength;
    NTSTATUS answerStatus;
    ULONG slotState;  // kSlotFree, kSlotWaiting (for the fetch), kSlotFetched (for the answer)
    // The service's fetch that waits for the next request (guarded by answerLock): the request that
    // comes completes it, or its cancel, its bound (the watch thread), the service channel's close
    // or the device's end; whoever takes it out completes it, exactly once.
    PIRP pendingFetch;
    LARGE_INTEGER fetchDeadline;  // system time after which the watch thread ends it empty
    volatile LONG slotOwned;
    KSPIN_LOCK answerLock;
    PIRP pendingTracking;  // under the system cancel spin lock
    volatile LONG trackingMode;
    volatile LONG ending;
    volatile LONG serviceOpenCount;
    volatile LONG clientCount;
};

// The part of a reader device's extension that the bridge works on; a driver's own record derives
// from it (first), so that the device extension is also this.
struct BridgeDevice {
    PDEVICE_OBJECT pdo;
    LONG pnpState;
    LONG previousPnpState;
    ULONG ctPort;  // names the bridge's kernel events (two digits of port mod 100)
    BridgeBlock bridge;
    volatile LONG secondInterfaceEnabled;
    KSPIN_LOCK secondInterfaceLock;
    UNICODE_STRING secondInterfaceLink;
};

inline BridgeDevice* BridgeDeviceOf(PDEVICE_OBJECT device) {
    return static_cast<BridgeDevice*>(device->DeviceExtension);
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// The kind of an open (and of the close of its file) from the file name after the device name.
OpenKind ClassifyOpen(PFILE_OBJECT file);
// Whether the opener is the services' user (the system host's own user or a privileged user of the
// root): only it opens the service channel, whose requests and answers carry card commands and PIN
// blocks, and the smart-card client kind, which sends the reader the smart-card service's requests.
bool ServiceUser(PFILE_OBJECT file);
void DisableSecondInterface(BridgeDevice* record);

void BridgeInit(BridgeDevice* record);
NTSTATUS BridgeStartTracking(BridgeDevice* record);
void BridgeEndTracking(BridgeDevice* record);
// After a cancelled remove: the tracking thread runs again.
void BridgeResumeTracking(BridgeDevice* record);
void BridgeWaitTrackingEnd(BridgeDevice* record);
void BridgeCancelTracking(BridgeDevice* record);
// Cleanup of a handle: its pending tracking request ends (the handle's close waits for its requests).
void BridgeCleanup(BridgeDevice* record, PFILE_OBJECT file);
void BridgeCloseEvents(BridgeDevice* record);
NTSTATUS BridgeServiceOpen(BridgeDevice* record, PIRP irp);
void BridgeServiceClose(BridgeDevice* record);
NTSTATUS BridgeFirstClientOpen(BridgeDevice* record);
void BridgeLastClientClose(BridgeDevice* record);
NTSTATUS BridgeDeviceControl(BridgeDevice* record, PIRP irp);

}  // namespace rdrwire
