// The reader driver's own data: the per-device record with its pipe contexts and bridge block, and
// the routines the driver's parts call among themselves.
#pragma once

#include "platform/kernel/usb.h"
#include "platform/kernel/wdm.h"
#include "rdrwire/raw_channel.h"

namespace rdrwire {

inline constexpr ULONG kTag = 0x65577244;  // "DrWe"
inline constexpr ULONG kRingSlots = 5;
inline constexpr ULONG kContinuationSize = 256;

enum PnpState : LONG {
    kNotStarted = 0,
    kStopped = 1,
    kWorking = 2,
    kStopPending = 3,
    kRemovePending = 4,
    kSurpriseRemoved = 5,
    kRemoved = 6,
};

struct DeviceRecord;

struct PipeContext {
    ULONG index;
    PIRP continuousRequest;  // contexts 0 and 1 in continuous mode; owned
    URB transfer;            // reused for every transfer of the context
    UCHAR ring[kRingSlots][kPacketSize];
    UCHAR continuation[kContinuationSize];
    UCHAR* current;  // where the next continuous transfer lands
    ULONG readIndex;
    ULONG writeIndex;
    ULONG filled;
    PIRP waitingRead;
    KSPIN_LOCK lock;
    PIRP parked;
    volatile LONG busy;
    ULONG requestedLength;
    ULONG slotFlag;
    USBD_PIPE_HANDLE pipe;
    // Continuous reading holds its next transfer while the ring has no room for it (the reader has
    // not read what arrived): nothing unread is ever overwritten. A read that frees room sends it.
    bool held;
    DeviceRecord* device;
};

// What the service bridge keeps per reader.
struct BridgeBlock {
    DeviceRecord* device;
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
    // The request/answer slot (guarded by answerLock).
    UCHAR head[8];
    PIRP clientRequest;
    ULONG clientOutputLength;
    ULONG requestLength;
    ULONG answerLength;
    NTSTATUS answerStatus;
    ULONG slotState;  // kSlotFree, kSlotWaiting (for the fetch), kSlotFetched (for the answer)
    volatile LONG slotOwned;
    KSPIN_LOCK answerLock;
    PIRP pendingTracking;  // under the system cancel spin lock
    volatile LONG trackingMode;
    volatile LONG ending;
    volatile LONG serviceOpenCount;
    volatile LONG clientCount;
};

struct DeviceRecord {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING interfaceLink;
    DEVICE_CAPABILITIES capabilities;
    UCHAR* infoBlock;
    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    PUSBD_INTERFACE_INFORMATION interfaceInfo;
    UCHAR* pipeOpen;
    LONG pnpState;
    LONG previousPnpState;
    volatile LONG hold;
    KSPIN_LOCK stateLock;
    SYSTEM_POWER_STATE systemPower;
    DEVICE_POWER_STATE devicePower;
    KEVENT removeAllowed;
    volatile LONG poweredDown;
    KSPIN_LOCK poweredDownLock;
    PipeContext pipes[3];
    LONG continuous;
    ULONG instance;
    volatile LONG outstanding;
    KSPIN_LOCK outstandingLock;
    volatile LONG rawOpenCount;
    WCHAR readerLinkText[32];
    UNICODE_STRING readerLink;
    BridgeBlock bridge;
    volatile LONG secondInterfaceEnabled;
    KSPIN_LOCK secondInterfaceLock;
    UNICODE_STRING secondInterfaceLink;
    ULONG ctPort;
    WCHAR pdoName[256];
    UNICODE_STRING pdoNameString;
    WCHAR serviceLinkText[32];
    UNICODE_STRING serviceLink;
    ULONG productMarker;
    KEVENT portResetEvent;
    IO_STATUS_BLOCK portResetStatus;
    ULONG portStatus;
    volatile LONG portResetNeeded;
};

inline DeviceRecord* Record(PDEVICE_OBJECT device) {
    return static_cast<DeviceRecord*>(device->DeviceExtension);
}

// Outstanding-request counter.
void CountUp(DeviceRecord* record);
void CountDown(DeviceRecord* record);

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
LONG PnpStateOf(DeviceRecord* record);
void SetPnpState(DeviceRecord* record, LONG state);
// An internal request to the bus driver, waited for; its status.
NTSTATUS SendInternal(DeviceRecord* record, ULONG code, PVOID argument);
NTSTATUS SubmitUrb(DeviceRecord* record, PURB urb);

// Open kinds (create, close, cleanup).
OpenKind ClassifyOpen(PFILE_OBJECT file);
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
void DisableSecondInterface(DeviceRecord* record);

// Raw channel.
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS BuildDeviceInfo(DeviceRecord* record, const USB_DEVICE_DESCRIPTOR& descriptor);
void InitPipeContexts(DeviceRecord* record);
void StartContinuousReading(DeviceRecord* record, PipeContext* context);
void SendContinuous(PipeContext* context);
NTSTATUS TransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS ContinuousDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void PrepareTransfer(PipeContext* context, PIRP irp, PVOID buffer, ULONG length, bool input);
// Sends the context's transfer block down on the request (counted); `done` completes it.
void SubmitTransfer(PipeContext* context, PIRP irp, PIO_COMPLETION_ROUTINE done);
// Aborts the pipes whose contexts are busy and waits (bounded) until they are free.
void AbortBusyPipes(DeviceRecord* record);
// Cancels reads waiting on the continuous ring (cleanup).
void CancelWaitingReads(DeviceRecord* record, NTSTATUS status);
// Ends what is pending on the pipe contexts at removal.
void EndPendingTransfers(DeviceRecord* record);
void AbortAllPipes(DeviceRecord* record);

// Power.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
bool ParkIfPoweredDown(DeviceRecord* record, PIRP irp, PipeContext* context);
void CancelParked(PDEVICE_OBJECT device, PIRP irp);

// Service bridge and card tracking.
// Whether the opener is the services' user (the system host's own user or a privileged user of the
// root): only it opens the service channel, whose requests and answers carry card commands and PIN
// blocks, and the smart-card client kind, which sends the reader the smart-card service's requests.
bool ServiceUser(PFILE_OBJECT file);
void BridgeInit(DeviceRecord* record);
NTSTATUS BridgeStartTracking(DeviceRecord* record);
void BridgeEndTracking(DeviceRecord* record);
// After a cancelled remove: the tracking thread runs again.
void BridgeResumeTracking(DeviceRecord* record);
void BridgeWaitTrackingEnd(DeviceRecord* record);
void BridgeCancelTracking(DeviceRecord* record);
// Cleanup of a handle: its pending tracking request ends (the handle's close waits for its requests).
void BridgeCleanup(DeviceRecord* record, PFILE_OBJECT file);
void BridgeCloseEvents(DeviceRecord* record);
NTSTATUS BridgeServiceOpen(DeviceRecord* record, PIRP irp);
void BridgeServiceClose(DeviceRecord* record);
NTSTATUS BridgeFirstClientOpen(DeviceRecord* record);
void BridgeLastClientClose(DeviceRecord* record);
NTSTATUS BridgeDeviceControl(DeviceRecord* record, PIRP irp);

}  // namespace rdrwire
