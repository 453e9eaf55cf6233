// Stand-in for the outside virtual reader driver: the function driver of the bus enumerator's
// children. Each serves the reader names the USB reader driver serves, without a raw channel: the
// link "vrnx_dev_NN" (NN the port, its UI number) while the device exists, the presence probe, the
// PC/SC service's channel and, through the smart-card reader interface that is enabled while the
// service channel is open, smart-card clients, whose requests pass the shared service bridge.
#include <cstdio>
#include <cstring>

#include "platform/kernel/irp_forwarding.h"
#include "platform/kernel/wdm.h"
#include "rdrwire/service_bridge.h"

namespace {

using namespace rdrwire;

// Serves one virtual reader per device object, with this structure as its device extension.
// DriverEntry fills the dispatch table, AddDevice builds the device and attaches it to its stack,
// and DispatchPnp moves pnpState through start, stop and removal. DispatchCreate accepts opens
// while the state is kWorking and sorts them by kind; requests of the service channel and of
// smart-card clients then go to the shared bridge. State changes go through stateLock once the
// device is set up, and clients are counted with interlocked operations. Removal must end the
// bridge's tracking before the extension is freed.
struct VirtualReader : BridgeDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    // Backing store for pdoNameString, which just points here; the same holds for linkText and
    // link. They live in the extension so that they last as long as the strings.
    WCHAR pdoName[256];
    UNICODE_STRING pdoNameString;
    // Room for the longest link: 21 characters of prefix, ten digits of a 32-bit port and the
    // terminating zero.
    WCHAR linkText[32];
    // A Length of 0 means that no link exists; TakeOffline relies on this to know whether there is
    // one to delete.
    UNICODE_STRING link;
    KSPIN_LOCK stateLock;
};

VirtualReader* Reader(PDEVICE_OBJECT device) { return static_cast<VirtualReader*>(device->DeviceExtension); }

// Reads without the lock, so the answer is a snapshot that can be out of date as soon as it is
// returned.
LONG StateOf(VirtualReader* reader) { return __atomic_load_n(&reader->pnpState, __ATOMIC_SEQ_CST); }

// The lock makes saving the old state and setting the new one a single step. One earlier state is
// remembered: a query-stop on a working device saves kWorking, and any further SetState overwrites
// that.
void SetState(VirtualReader* reader, LONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&reader->stateLock, &irql);
    reader->previousPnpState = reader->pnpState;
    __atomic_store_n(&reader->pnpState, state, __ATOMIC_SEQ_CST);
    KeReleaseSpinLock(&reader->stateLock, irql);
}

// Makes sense just after a pending state, so callers first check that the device is still in it; a
// cancel without its query must change nothing.
void RestoreState(VirtualReader* reader) {
    KIRQL irql;
    KeAcquireSpinLock(&reader->stateLock, &irql);
    __atomic_store_n(&reader->pnpState, reader->previousPnpState, __ATOMIC_SEQ_CST);
    KeReleaseSpinLock(&reader->stateLock, irql);
}

// "\DosDevices\vrnx_dev_" and the port with two digits at least.
void BuildLink(VirtualReader* reader) {
    char narrow[32];
    std::snprintf(narrow, sizeof narrow, "\\DosDevices\\vrnx_dev_%02u", static_cast<unsigned>(reader->ctPort));
    ULONG n = 0;
    // Widening one character at a time is enough because the text is plain ASCII. Port 3 gives
    // vrnx_dev_03, port 120 gives vrnx_dev_120.
    for (; narrow[n] != 0 && n + 1 < 32; ++n) reader->linkText[n] = static_cast<WCHAR>(narrow[n]);
    reader->linkText[n] = 0;
    RtlInitUnicodeString(&reader->link, reader->linkText);
}

NTSTATUS Start(VirtualReader* reader, PIRP irp) {
    // The drivers below must have started before this one may use the device, so the request goes
    // down first and is completed here afterwards.
    NTSTATUS status = ForwardAndWait(reader->lower, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    // The port is the device's UI number, which its bus gave it.
    ULONG port = 0;
    ULONG length = 0;
    status = IoGetDeviceProperty(reader->pdo, DevicePropertyUINumber, sizeof port, &port, &length);
    // One character less than the array is offered, so the last stays zero from AddDevice and the
    // name is always terminated.
    if (NT_SUCCESS(status))
        status = IoGetDeviceProperty(reader->pdo, DevicePropertyPhysicalDeviceObjectName,
                                     sizeof reader->pdoName - sizeof(WCHAR), reader->pdoName, &length);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    RtlInitUnicodeString(&reader->pdoNameString, reader->pdoName);
    reader->ctPort = port;
    BuildLink(reader);
    // The device object itself has no name, so the link points to the name of the physical device
    // below; an open of that reaches the top of the stack and so this driver.
    status = IoCreateSymbolicLink(&reader->link, &reader->pdoNameString);
    if (!NT_SUCCESS(status)) {
        // If the name was already taken, the link belongs to another device; clearing the length
        // keeps TakeOffline from deleting it.
        reader->link.Length = 0;
        return CompleteRequest(irp, status);
    }
    SetState(reader, kWorking);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// The device can no longer be reached: its link goes, its smart-card interface is disabled, and
// every request that waits for the service ends.
void TakeOffline(VirtualReader* reader, LONG state) {
    DisableSecondInterface(reader);
    // The state changes before the waiting requests are ended, so that DispatchCreate already
    // turns new opens away by then.
    SetState(reader, state);
    if (reader->link.Length != 0) {
        IoDeleteSymbolicLink(&reader->link);
        reader->link.Length = 0;
    }
    BridgeEndTracking(reader);
}

NTSTATUS Remove(VirtualReader* reader, PIRP irp) {
    PDEVICE_OBJECT device = reader->self;
    // After a surprise removal the device has been taken offline once already, so that part is not
    // repeated.
    if (StateOf(reader) != kSurpriseRemoved) TakeOffline(reader, kRemovePending);
    SetState(reader, kRemoved);
    BridgeCancelTracking(reader);
    // Tracking uses the extension and the events, so its end is awaited before the events are
    // closed and the device is deleted.
    BridgeWaitTrackingEnd(reader);
    BridgeCloseEvents(reader);
    PDEVICE_OBJECT lower = reader->lower;
    IoDetachDevice(lower);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // A null buffer means that there is no interface name to free. This has to happen before
    // IoDeleteDevice, which frees the extension the string is held in; after that just local
    // variables are used.
    if (reader->secondInterfaceLink.Buffer != nullptr) RtlFreeUnicodeString(&reader->secondInterfaceLink);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    VirtualReader* reader = Reader(device);
    if (StateOf(reader) == kRemoved) return CompleteRequest(irp, STATUS_DELETE_PENDING);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return Start(reader, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
            SetState(reader, kStopPending);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(reader->lower, irp);
        case IRP_MN_STOP_DEVICE:
            SetState(reader, kStopped);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(reader->lower, irp);
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (StateOf(reader) == kStopPending) RestoreState(reader);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(reader->lower, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            // New opens are refused from here on, while the saved state allows a cancel to bring
            // the device back.
            SetState(reader, kRemovePending);
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PassDown(reader->lower, irp);
            BridgeEndTracking(reader);
            return status;
        }
        case IRP_MN_CANCEL_REMOVE_DEVICE: {
            // The drivers below have to be back first, so the request is forwarded and awaited
            // before the state is restored and tracking resumes.
            NTSTATUS status = ForwardAndWait(reader->lower, irp);
            if (NT_SUCCESS(status) && StateOf(reader) == kRemovePending) {
                RestoreState(reader);
                // Card tracking comes back with the device.
                BridgeResumeTracking(reader);
            }
            return CompleteRequest(irp, status);
        }
        case IRP_MN_SURPRISE_REMOVAL: {
            TakeOffline(reader, kSurpriseRemoved);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(reader->lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE:
            return Remove(reader, irp);
        // Requests not handled here go down with their status untouched, as plug and play requires
        // of a driver that has nothing to say about them.
        default:
            return PassDown(reader->lower, irp);
    }
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    VirtualReader* reader = Reader(device);
    if (StateOf(reader) != kWorking) return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
    switch (ClassifyOpen(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
        case OpenKind::RawChannel:
            // A virtual reader has no raw channel.
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
        // The successful open is the whole answer: it shows that the device exists and works, and
        // the bridge is not involved.
        case OpenKind::PresenceProbe:
            return CompleteRequest(irp, STATUS_SUCCESS);
        case OpenKind::ServiceChannel:
            return CompleteRequest(irp, BridgeServiceOpen(reader, irp));
        case OpenKind::SmartCardClient: {
            // The smart-card service's user alone: another user's requests go through that service.
            if (!ServiceUser(IoGetCurrentIrpStackLocation(irp)->FileObject))
                return CompleteRequest(irp, STATUS_ACCESS_DENIED);
            // The increment returns the new count, so just the open that takes it from 0 to 1 sets
            // up the bridge; one that takes it from 1 to 2 succeeds at once.
            if (InterlockedIncrement(&reader->bridge.clientCount) != 1) return CompleteRequest(irp, STATUS_SUCCESS);
            NTSTATUS status = BridgeFirstClientOpen(reader);
            // Windows sends no close for a failed open, so the count has to be taken back here or
            // it would never return to 0.
            if (!NT_SUCCESS(status)) InterlockedDecrement(&reader->bridge.clientCount);
            return CompleteRequest(irp, status);
        }
    }
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The state is not checked: handles can outlive the device's working time, and their closes must
// still be counted.
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    VirtualReader* reader = Reader(device);
    switch (ClassifyOpen(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
        case OpenKind::SmartCardClient:
            if (InterlockedDecrement(&reader->bridge.clientCount) == 0) BridgeLastClientClose(reader);
            break;
        case OpenKind::ServiceChannel:
            BridgeServiceClose(reader);
            break;
        default:
            break;
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    // Cleanup comes when an opener's last handle is closed, while its requests may still be
    // waiting; the file object tells the bridge whose they are.
    BridgeCleanup(Reader(device), IoGetCurrentIrpStackLocation(irp)->FileObject);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// Only the service channel and smart-card clients send requests; a probe is for opening alone.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    OpenKind kind = ClassifyOpen(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (kind != OpenKind::ServiceChannel && kind != OpenKind::SmartCardClient)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    return BridgeDeviceControl(Reader(device), irp);
}

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Older Windows versions hold back the next power request until this is called, so it comes
    // before the request is passed on, and power requests go down with PoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Reader(device)->lower, irp);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) { return PassDown(Reader(device)->lower, irp); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(VirtualReader), nullptr, kDeviceType, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    VirtualReader* reader = Reader(device);
    // No constructor runs on the extension, so zeroing sets the starting values that later code
    // tests, such as the empty link and the null interface name.
    std::memset(static_cast<void*>(reader), 0, sizeof *reader);
    reader->self = device;
    reader->pdo = pdo;
    reader->pnpState = kNotStarted;
    KeInitializeSpinLock(&reader->stateLock);
    KeInitializeSpinLock(&reader->secondInterfaceLock);
    BridgeInit(reader);
    status = BridgeStartTracking(reader);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    reader->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (reader->lower == nullptr) {
        BridgeWaitTrackingEnd(reader);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The pageable-power flag is taken over from the device below, since the drivers of a stack
    // must agree on it.
    device->Flags |= DO_BUFFERED_IO | (pdo->Flags & DO_POWER_PAGABLE);
    // Cleared last, because the I/O manager lets nobody open the device while it is set, and for a
    // device made in AddDevice the driver has to clear it itself.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing is left to release: what a device holds goes in Remove, before the driver can be
// unloaded.
void Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Request types without an entry here keep the I/O manager's default handler, which fails them
    // as invalid.
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchUnsupported;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchUnsupported;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
