// The reader driver's own data: the per-device record with its pipe contexts and bridge block, and
// the routines the driver's parts call among themselves.
#pragma once

#include "platform/kernel/usb.h"
#include "platform/kernel/wdm.h"
#include "rdrwire/raw_channel.h"
#include "rdrwire/service_bridge.h"

namespace rdrwire {

inline constexpr ULONG kTag = 0x65577244;  // "DrWe"
inline constexpr ULONG kRingSlots = 5;
inline constexpr ULONG kContinuationSize = 256;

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


// The bridge's part (the physical device object, PnP state, CT port, bridge block and second
// interface) comes first, so that the shared bridge code finds it at the device extension.
struct DeviceRecord : BridgeDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    UNICODE_STRING interfaceLink;
    DEVICE_CAPABILITIES capabilities;
    UCHAR* infoBlock;
    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    PUSBD_INTERFACE_INFORMATION interfaceInfo;
    UCHAR* pipeOpen;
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

LONG PnpStateOf(DeviceRecord* record);
void SetPnpState(DeviceRecord* record, LONG state);
// An internal request to the bus driver, waited for; its status.
NTSTATUS SendInternal(DeviceRecord* record, ULONG code, PVOID argument);
NTSTATUS SubmitUrb(DeviceRecord* record, PURB urb);

// Open kinds (create, close, cleanup).
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);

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

}  // namespace rdrwire
