// The kernel layer's USB test function driver "KvUsbFn": a PnP driver on the USB stack that
// configures its device at start, publishes "\\.\KvUsbFn" and a device interface, moves data on
// the bulk and interrupt pipes (reads pend as driver-built requests to the bus, cancellable), sends
// class and vendor requests, gives its descriptors, aborts and resets pipes, asks for the port
// status and a port reset, maps system power to device power with PoRequestPowerIrp, and records
// the PnP and power requests it receives. An open of "\\.\KvUsbFn\hold" (or "...\holdfail") is held
// in its CREATE until the test lets it go (then it succeeds, or fails with
// STATUS_DEVICE_NOT_CONNECTED), so that a test can unplug or remove the device meanwhile; after
// IOCTL_KVUSBFN_HOLD_PNP the next PnP request of the minor function it names is held the same way
// (on "KvUsbFnPnpHeld" and "KvUsbFnPnpGo"), so that a test can act while the PnP manager is in
// the middle of an operation. Only for tests.
#include <cstring>

#include "platform/kernel/usb.h"
#include "platform/kernel/wdm.h"
#include "testing/test_driver.h"
#include "testing/kvusbfn_codes.h"

namespace {

using test_driver::Complete;

// Both pool blocks kept in the extension carry this tag, so allocation and the ExFreePoolWithTag
// calls in ReleaseConfiguration must go on using the same value.
constexpr ULONG kTag = 0x6E466255;  // "UbFn"
const GUID kInterface = {0x6b1c0f3e, 0x1d2a, 0x4c55, {0x9a, 0x11, 0x2f, 0x7e, 0x3d, 0x40, 0x51, 0x62}};

// Per-device state, kept in the device extension and zeroed by AddDevice. A null configuration or
// interfaceInfo means the device is not configured, and the data paths test for that through Pipe.
struct FnDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING interfaceLink;
    UNICODE_STRING link;
    // Backing store for link. "\DosDevices\KvUsbFn" takes 19 of the 32 characters; a longer name
    // must still fit, because the append does not grow the buffer.
    WCHAR linkBuffer[32];
    // True only while this device owns the symbolic link, so Unpublish does not delete a link that
    // another device made.
    bool linked;
    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    // Pool copy of the interface information from the select request. It holds the pipe handles,
    // which are of use only while that configuration is selected.
    PUSBD_INTERFACE_INFORMATION interfaceInfo;
    // Guards log and logLength only; the other fields are read and written without it.
    KSPIN_LOCK lock;
    // Two bytes per request, so 128 requests fit. Reading the log does not empty it.
    UCHAR log[256];
    ULONG logLength;
    // The state named by the last device set-power request; PowerDeviceD0 until one arrives.
    DEVICE_POWER_STATE power;
    bool removed;
    bool holdPnp;  // IOCTL_KVUSBFN_HOLD_PNP asked to hold the next PnP request of holdMinor
    UCHAR holdMinor;
};

FnDevice* Ext(PDEVICE_OBJECT device) { return static_cast<FnDevice*>(device->DeviceExtension); }

// Appends one (major, minor) pair under the lock, so pairs from concurrent requests do not
// interleave. Once the log is full, later pairs are dropped and the oldest stay: at length 254 a
// pair still fits, at 256 it does not.
void Record(FnDevice* ext, UCHAR major, UCHAR minor) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    if (ext->logLength + 2 <= sizeof ext->log) {
        ext->log[ext->logLength++] = major;
        ext->log[ext->logLength++] = minor;
    }
    KeReleaseSpinLock(&ext->lock, irql);
}

// An internal request to the bus, waited for.
NTSTATUS SendInternal(FnDevice* ext, ULONG code, PVOID argument) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // TRUE makes this an internal device control request. The I/O manager frees such an IRP when
    // it completes, so it must not be touched after IoCallDriver; the outcome is read from the
    // return value or from the status block.
    PIRP irp = IoBuildDeviceIoControlRequest(code, ext->lower, nullptr, 0, nullptr, 0, TRUE, &done, &status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // USB internal requests take their argument, a URB or a result pointer, in Argument1 of the
    // bus driver's stack location, which has to be filled in before the call.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    NTSTATUS result = IoCallDriver(ext->lower, irp);
    // The event, the status block and usually the URB live on a stack, so the wait has no timeout:
    // returning earlier would leave the bus writing into a dead frame. After a wait the real
    // result is in the status block, since the return value only said pending.
    if (result == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result = status.Status;
    }
    return result;
}

NTSTATUS SubmitUrb(FnDevice* ext, PURB urb) { return SendInternal(ext, IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

// Returns null both when the device is not configured and when the index is past the last pipe.
// Callers use this as their range check, and the abort loop uses it as its end. The pointer leads
// into interfaceInfo and dies with ReleaseConfiguration.
PUSBD_PIPE_INFORMATION Pipe(FnDevice* ext, ULONG index) {
    if (ext->interfaceInfo == nullptr || index >= ext->interfaceInfo->NumberOfPipes) return nullptr;
    return &ext->interfaceInfo->Pipes[index];
}

// Moves data on one pipe and waits for the end. The direction comes from the endpoint address, not
// from the caller. With short transfers allowed on IN pipes, a 64-byte read answered with 10 bytes
// succeeds and sets *moved to 10. Without a pipe *moved is left alone, so the caller must
// initialise it.
NTSTATUS Transfer(FnDevice* ext, ULONG pipeIndex, void* buffer, ULONG length, ULONG* moved) {
    PUSBD_PIPE_INFORMATION pipe = Pipe(ext, pipeIndex);
    if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    URB urb{};
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress);
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), pipe->PipeHandle, buffer,
                                           nullptr, length,
                                           in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
    NTSTATUS status = SubmitUrb(ext, &urb);
    *moved = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    return status;
}

NTSTATUS PipeRequest(FnDevice* ext, USHORT function, ULONG pipeIndex) {
    PUSBD_PIPE_INFORMATION pipe = Pipe(ext, pipeIndex);
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    URB urb{};
    UsbBuildPipeRequest(&urb, function, pipe->PipeHandle);
    return SubmitUrb(ext, &urb);
}

// Clears both pointers after freeing, so it can run at stop and again at removal, and Pipe then
// reports no pipes.
void ReleaseConfiguration(FnDevice* ext) {
    if (ext->configuration != nullptr) ExFreePoolWithTag(ext->configuration, kTag);
    if (ext->interfaceInfo != nullptr) ExFreePoolWithTag(ext->interfaceInfo, kTag);
    ext->configuration = nullptr;
    ext->interfaceInfo = nullptr;
}

// Reads the descriptors, selects interface 0 and keeps copies of the configuration descriptor and
// the interface information. It runs only after the lower drivers have started, since each step
// sends a request to the bus.
NTSTATUS Configure(FnDevice* ext) {
    URB urb{};
    USB_DEVICE_DESCRIPTOR device{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 &device, nullptr, sizeof device, nullptr);
    NTSTATUS status = SubmitUrb(ext, &urb);
    if (!NT_SUCCESS(status)) return status;
    // The full length is known only from the descriptor's own header, so the header is read first.
    // If wTotalLength says 32, the second read fetches all 32 bytes, with the interface and
    // endpoint descriptors behind the header.
    USB_CONFIGURATION_DESCRIPTOR head{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, &head, nullptr, sizeof head, nullptr);
    status = SubmitUrb(ext, &urb);
    if (!NT_SUCCESS(status)) return status;
    auto* whole = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kTag));
    if (whole == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, whole, nullptr, head.wTotalLength, nullptr);
    status = SubmitUrb(ext, &urb);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(whole, kTag);
        return status;
    }
    // From here the extension owns the block: the failure returns below do not free it,
    // ReleaseConfiguration does.
    ext->configuration = whole;
    // The second, zeroed entry ends the list for USBD_CreateConfigurationRequestEx.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // Looks for interface 0, alternate setting 0; each -1 leaves class, subclass or protocol open.
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(whole, whole, 0, 0, -1, -1, -1);
    if (list[0].InterfaceDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
    PURB select = USBD_CreateConfigurationRequestEx(whole, list);
    if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = SubmitUrb(ext, select);
    if (NT_SUCCESS(status)) {
        // Interface points into the select request, and the bus has filled in the pipe handles
        // there. It is copied before the request is freed; Length covers the whole pipe array, not
        // just the fixed part.
        ULONG size = list[0].Interface->Length;
        ext->interfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
        if (ext->interfaceInfo != nullptr)
            std::memcpy(ext->interfaceInfo, list[0].Interface, size);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreePool(select);
    return status;
}

// Withdraws both ways of opening the device. It may run twice for one device, for example at
// surprise removal and then at removal; linked keeps the second run from deleting the name again.
void Unpublish(FnDevice* ext) {
    if (ext->interfaceLink.Buffer != nullptr) IoSetDeviceInterfaceState(&ext->interfaceLink, FALSE);
    if (ext->linked) IoDeleteSymbolicLink(&ext->link);
    ext->linked = false;
}

bool HoldUntilGo(PCWSTR heldName, PCWSTR goName);

// Every PnP request is logged first, then possibly held, then handled by its minor function, so a
// test can see a held request in the log while it waits.
NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    FnDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record(ext, IRP_MJ_PNP, stack->MinorFunction);
    if (ext->holdPnp && ext->holdMinor == stack->MinorFunction) {
        // Cleared before the wait, so one arming holds one request. The result of the wait is
        // ignored: after the time limit the request simply goes on.
        ext->holdPnp = false;
        HoldUntilGo(u"\\BaseNamedObjects\\KvUsbFnPnpHeld", u"\\BaseNamedObjects\\KvUsbFnPnpGo");
    }
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // A start travels bottom up: the bus must have started the device before Configure may
            // send it requests.
            NTSTATUS status = test_driver::ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) status = Configure(ext);
            if (NT_SUCCESS(status)) {
                UNICODE_STRING pdoName;
                WCHAR nameBuffer[64];
                ULONG length = 0;
                IoGetDeviceProperty(ext->pdo, DevicePropertyPhysicalDeviceObjectName, sizeof nameBuffer, nameBuffer, &length);
                RtlInitUnicodeString(&pdoName, nameBuffer);
                // The device object has no name of its own, so the link points at the physical
                // device's name. A failure here does not fail the start: if another device already
                // holds the link, this one still starts and is reachable through its interface.
                ext->linked = NT_SUCCESS(IoCreateSymbolicLink(&ext->link, &pdoName));
                // The interface is announced last: whoever finds it can open the device by either name.
                IoSetDeviceInterfaceState(&ext->interfaceLink, TRUE);
            }
            return Complete(irp, status);
        }
        case IRP_MN_STOP_DEVICE: {
            URB urb{};
            // A null configuration descriptor unconfigures the device. It is sent before the stop
            // is passed down, while the bus can still carry it.
            UsbBuildSelectConfigurationRequest(&urb, sizeof(URB_SELECT_CONFIGURATION), nullptr);
            SubmitUrb(ext, &urb);
            ReleaseConfiguration(ext);
            Unpublish(ext);
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        }
        // The hardware is already gone, so no request is sent to it. The configuration copies stay
        // until the remove request that follows.
        case IRP_MN_SURPRISE_REMOVAL:
            Unpublish(ext);
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            Unpublish(ext);
            // The request goes down before the local state is torn down, and the status is kept in
            // a local. Detaching comes last because ext lives inside the device object; nothing
            // may read it afterwards.
            NTSTATUS status = test_driver::SucceedAndPassDown(ext->lower, irp);
            ReleaseConfiguration(ext);
            test_driver::DetachFunctionDevice(device, ext->lower, &ext->interfaceLink);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        // Minor functions this driver does not handle must still reach the bus driver, as the
        // driver model requires, rather than be failed here.
        default:
            return test_driver::PassDown(ext->lower, irp);
    }
}

// System power: passed down, then the matching device power request is asked for; the system
// request completes when that one has.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    // The context is the system power IRP that SystemPowerDone held back. It takes over the device
    // request's status, so a failed device transition also fails the system request.
    auto* systemIrp = static_cast<PIRP>(context);
    systemIrp->IoStatus.Status = status->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

NTSTATUS SystemPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    FnDevice* ext = Ext(device);
    // A completion routine's STATUS_SUCCESS only lets completion carry on; the IRP keeps the
    // failure status from below, and no device request is made.
    if (!NT_SUCCESS(irp->IoStatus.Status)) return STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    POWER_STATE state;
    // Only the working state maps to D0; sleep, hibernation and shutdown all map to D3.
    state.DeviceState = stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // The same minor function is reused, so a system query leads to a device query and a set to a
    // set. The new request enters at the top of the stack and so comes back through Power as a
    // device request. Success is reported as STATUS_PENDING, which NT_SUCCESS accepts.
    NTSTATUS status = PoRequestPowerIrp(ext->pdo, stack->MinorFunction, state, DevicePowerDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS;
    }
    // Stops completion of the system IRP here. From now on DevicePowerDone is responsible for
    // completing it, exactly once.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    FnDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The power type goes into the high four bits of the logged minor. A set-power (2) is logged
    // as 0x02 for a system state (type 0) and as 0x12 for a device state (type 1).
    Record(ext, IRP_MJ_POWER, static_cast<UCHAR>(stack->MinorFunction | (stack->Parameters.Power.Type << 4)));
    if ((stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) &&
        stack->Parameters.Power.Type == SystemPowerState) {
        // The IRP is marked pending before it is sent, because STATUS_PENDING is returned whatever
        // the lower driver answers, and completion may already have run on another thread by then.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPowerDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(ext->lower, irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        ext->power = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    return test_driver::PassPowerDown(ext->lower, irp);
}

// Handles the test's control codes. They all use buffered I/O (the low two bits of each code are
// zero), so system is both input and output, and input must be read before output overwrites it.
// Each path completes the IRP once; a byte count given to Complete tells how much came back.
NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    FnDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG moved = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KVUSBFN_WRITE:
        case IOCTL_KVUSBFN_READ:
        case IOCTL_KVUSBFN_READ_INTERRUPT: {
            ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            // Pipe numbers follow the order in the selected interface: 0 interrupt IN, 1 bulk IN,
            // 2 bulk OUT. A test device must list its endpoints in that order.
            ULONG pipe = code == IOCTL_KVUSBFN_WRITE ? 2 : code == IOCTL_KVUSBFN_READ ? 1 : 0;
            NTSTATUS status = Transfer(ext, pipe, system, code == IOCTL_KVUSBFN_WRITE ? in : out, &moved);
            return Complete(irp, status, moved);
        }
        case IOCTL_KVUSBFN_CLASS: {
            if (in < 6) return Complete(irp, STATUS_INVALID_PARAMETER);
            URB urb{};
            // Value and index are little endian: the bytes 01 02 34 12 00 00 give bits 0x01,
            // request 0x02, value 0x1234 and index 0. There is no data stage.
            UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                                  system[0], system[1], static_cast<USHORT>(system[2] | system[3] << 8),
                                  static_cast<USHORT>(system[4] | system[5] << 8), nullptr, nullptr, 0, nullptr);
            return Complete(irp, SubmitUrb(ext, &urb));
        }
        case IOCTL_KVUSBFN_VENDOR_IN: {
            URB urb{};
            UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x42, 0, 0, system, nullptr,
                                  out, nullptr);
            NTSTATUS status = SubmitUrb(ext, &urb);
            // On failure the count is 0, so no buffer content is handed back as if the device had
            // sent it.
            return Complete(irp, status, NT_SUCCESS(status) ? urb.UrbControlVendorClassRequest.TransferBufferLength : 0);
        }
        case IOCTL_KVUSBFN_PORT_STATUS: {
            ULONG status = 0;
            NTSTATUS result = SendInternal(ext, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
            if (out < sizeof status) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(system, &status, sizeof status);
            return Complete(irp, result, sizeof status);
        }
        case IOCTL_KVUSBFN_RESET_PORT:
            return Complete(irp, SendInternal(ext, IOCTL_INTERNAL_USB_RESET_PORT, nullptr));
        case IOCTL_KVUSBFN_ABORT:
            // Ends at the first index without a pipe, so an unconfigured device gets no request
            // and the control still succeeds. Transfers waiting on those pipes in other threads
            // then return with a cancelled status.
            for (ULONG i = 0; Pipe(ext, i) != nullptr; ++i) PipeRequest(ext, URB_FUNCTION_ABORT_PIPE, i);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVUSBFN_RESET_PIPE:
            if (in < 1) return Complete(irp, STATUS_INVALID_PARAMETER);
            // Clears the stall on the device as well as the host's state for the pipe, so it
            // undoes IOCTL_KVUSBFN_HALT. A pipe index out of range is turned down in PipeRequest.
            return Complete(irp, PipeRequest(ext, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, system[0]));
        case IOCTL_KVUSBFN_HALT: {
            PUSBD_PIPE_INFORMATION pipe = in >= 1 ? Pipe(ext, system[0]) : nullptr;
            if (pipe == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
            URB urb{};
            // Halting is a control request to the device, which knows endpoints by address, hence
            // EndpointAddress rather than the pipe handle.
            UsbBuildFeatureRequest(&urb, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                   pipe->EndpointAddress, nullptr);
            return Complete(irp, SubmitUrb(ext, &urb));
        }
        case IOCTL_KVUSBFN_LOG: {
            KIRQL irql;
            KeAcquireSpinLock(&ext->lock, &irql);
            // Copies at most what the caller has room for, always from the oldest pair on, so
            // repeated reads return the same beginning.
            ULONG n = ext->logLength < out ? ext->logLength : out;
            std::memcpy(system, ext->log, n);
            KeReleaseSpinLock(&ext->lock, irql);
            return Complete(irp, STATUS_SUCCESS, n);
        }
        case IOCTL_KVUSBFN_INVALIDATE:
            // Makes the PnP manager query the device state again, which then appears in the log as
            // IRP_MN_QUERY_PNP_DEVICE_STATE.
            IoInvalidateDeviceState(ext->pdo);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVUSBFN_DESCRIPTORS: {
            if (ext->configuration == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            // The two descriptors are returned back to back: with an 18-byte device descriptor and
            // a 32-byte configuration the caller needs 50 bytes. Only the first is read from the
            // device here; the second is the copy from the start.
            ULONG total = sizeof(USB_DEVICE_DESCRIPTOR) + ext->configuration->wTotalLength;
            if (out < total) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            URB urb{};
            UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                         0, system, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
            NTSTATUS status = SubmitUrb(ext, &urb);
            if (!NT_SUCCESS(status)) return Complete(irp, status);
            std::memcpy(system + sizeof(USB_DEVICE_DESCRIPTOR), ext->configuration, ext->configuration->wTotalLength);
            return Complete(irp, STATUS_SUCCESS, total);
        }
        case IOCTL_KVUSBFN_HOLD_PNP:
            if (in < 1) return Complete(irp, STATUS_INVALID_PARAMETER);
            // The minor function is stored before the flag that arms the hold. Arming again before
            // a match replaces the earlier choice.
            ext->holdMinor = system[0];
            ext->holdPnp = true;
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVUSBFN_POWER_STATE:
            return test_driver::CompleteWithBytes(irp, out, &ext->power, sizeof(ULONG));
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Compares the part of the opened path behind the device name, ignoring case. An open without a
// file object matches nothing.
bool FileNameIs(PFILE_OBJECT file, PCWSTR name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    return file != nullptr && RtlEqualUnicodeString(&file->FileName, &text, TRUE);
}

// Holds the calling thread in the driver: tells the test through the named event `heldName` that
// it is there, and waits (bounded) for `goName`; the test holds both events open meanwhile. False
// when the test never let it go.
bool HoldUntilGo(PCWSTR heldName, PCWSTR goName) {
    UNICODE_STRING heldText;
    UNICODE_STRING goText;
    RtlInitUnicodeString(&heldText, heldName);
    RtlInitUnicodeString(&goText, goName);
    HANDLE heldHandle = nullptr;
    HANDLE goHandle = nullptr;
    // An event that already exists is opened; a new one is created in the signalled state. The
    // test must therefore have made the go event, unsignalled, beforehand, or the wait below ends
    // at once.
    PKEVENT held = IoCreateNotificationEvent(&heldText, &heldHandle);
    PKEVENT go = IoCreateNotificationEvent(&goText, &goHandle);
    bool released = false;
    if (held != nullptr && go != nullptr) {
        // Signalled before the wait starts, as the test waits for this before it acts and sets the
        // go event.
        KeSetEvent(held, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER bound;
        // A negative value is a relative time in units of 100 ns: 30 * 10000000 units are 30
        // seconds.
        bound.QuadPart = -30LL * 10000000;
        released = KeWaitForSingleObject(go, Executive, KernelMode, FALSE, &bound) != STATUS_TIMEOUT;
    }
    if (held != nullptr) ZwClose(heldHandle);
    if (go != nullptr) ZwClose(goHandle);
    return released;
}

// A held open waits on "KvUsbFnCreateHeld" and "KvUsbFnCreateGo".
NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    bool fails = FileNameIs(file, u"\\holdfail");
    if (!fails && !FileNameIs(file, u"\\hold")) return Complete(irp, STATUS_SUCCESS);
    // A wait that is not released gives STATUS_IO_TIMEOUT for both names; only after a release do
    // "\hold" and "\holdfail" differ.
    NTSTATUS status = !HoldUntilGo(u"\\BaseNamedObjects\\KvUsbFnCreateHeld", u"\\BaseNamedObjects\\KvUsbFnCreateGo")
                          ? STATUS_IO_TIMEOUT
                      : fails ? STATUS_DEVICE_NOT_CONNECTED
                              : STATUS_SUCCESS;
    return Complete(irp, status);
}

// Creates the unnamed function device and attaches it above pdo. No USB request is sent here; the
// device is configured when the start request arrives.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FnDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    FnDevice* ext = Ext(device);
    // Zeroing gives the extension its empty state: null pointers, no link, an empty log and no
    // hold armed. It must come before the fields below are set.
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    ext->self = device;
    ext->pdo = pdo;
    ext->power = PowerDeviceD0;
    KeInitializeSpinLock(&ext->lock);
    // The string starts with Length 0 from the memset, so the append writes from the beginning of
    // linkBuffer.
    ext->link.Buffer = ext->linkBuffer;
    ext->link.MaximumLength = sizeof ext->linkBuffer;
    RtlAppendUnicodeToString(&ext->link, u"\\DosDevices\\KvUsbFn");
    return test_driver::AttachFunctionDevice(device, pdo, kInterface, &ext->interfaceLink, &ext->lower);
}

}  // namespace

// Sets the entry points. Major functions not set here keep the I/O manager's default, which fails
// them with STATUS_INVALID_DEVICE_REQUEST, so data moves only through device controls, not through
// read or write requests.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = test_driver::Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = test_driver::Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
