// The reader driver's frame: driver entry, device creation with its instance number and names, the
// outstanding-request counter, the PnP requests with their state machine, device capabilities and
// the port reset after a failed transfer.
#include <dlfcn.h>

#include <cstring>

#include "platform/kernel/irp_forwarding.h"
#include "rdrwire/driver_internal.h"

namespace rdrwire {
namespace {

const GUID kReaderInterface = {0x4F63F81B, 0x30EB, 0x4A95, {0xB1, 0x66, 0xAE, 0x4F, 0xD1, 0x1A, 0x67, 0xEE}};

// Static because g_parameters points into it as long as the driver is loaded. DriverEntry builds
// the path of the Parameters key here before a device can be added, and OpenParameters uses it for
// each new reader.
WCHAR g_parametersPath[256];
UNICODE_STRING g_parameters;
ULONG g_instances;  // bit n: instance number n is in use (PnP path only)

// The interval is negative because that makes it relative, and it counts in 100 ns units: 10 ms
// becomes -100000. The LL constant keeps the product in 64 bits. The thread sleeps, so callers
// must not hold a spin lock.
void DelayMs(LONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS OpenParameters(HANDLE* key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &g_parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    // Creates the key when it does not exist yet, so a first start works without prepared
    // settings. On success the caller owns the handle and must close it, as AssignInstance does.
    return ZwCreateKey(key, 0xF003F, &attributes, 0, nullptr, 0, nullptr);
}

// The DWORD value, or -1 when absent or not a DWORD.
LONG ReadDword(HANDLE key, PCWSTR name) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Room for the header and a little more than a DWORD. A value too long for it makes the query
    // fail, and so reads as -1 like an absent one.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (!NT_SUCCESS(status) || info->Type != 4 /* REG_DWORD */ || info->DataLength != 4) return -1;
    // The result is signed, so a stored DWORD with its top bit set comes back negative as well,
    // and callers that test for less than zero treat it like an absent value.
    LONG value;
    std::memcpy(&value, info->Data, 4);
    return value;
}

void WriteDword(HANDLE key, PCWSTR name, ULONG value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, 4 /* REG_DWORD */, &value, sizeof value);
}

// The reader's value name: the interface link's characters without '#', '?' and '\', up to the '{'.
void ReaderValueName(PCUNICODE_STRING link, WCHAR* name, ULONG capacity) {
    ULONG out = 0;
    for (ULONG i = 0; i < link->Length / sizeof(WCHAR) && out + 1 < capacity; ++i) {
        WCHAR c = link->Buffer[i];
        if (c == u'{') break;
        if (c == u'#' || c == u'?' || c == u'\\') continue;
        name[out++] = c;
    }
    name[out] = 0;
}

// Chooses the reader's instance number and writes it under its value name. A stored number counts
// only when it is one of 0 to 31 and free. kNoInstance when all 32 are taken.
ULONG AssignInstance(PCUNICODE_STRING interfaceLink) {
    // A key that cannot be opened is no failure: the reader still gets a number, but nothing is
    // read or written. A missing or negative Permanent value is replaced by 0, which means that
    // stored numbers are ignored.
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenParameters(&key))) key = nullptr;
    LONG permanent = key != nullptr ? ReadDword(key, u"Permanent") : -1;
    if (permanent < 0) {
        if (key != nullptr) WriteDword(key, u"Permanent", 0);
        permanent = 0;
    }
    WCHAR valueName[256];
    ReaderValueName(interfaceLink, valueName, 256);
    LONG candidate = -1;
    if (permanent != 0 && key != nullptr) candidate = ReadDword(key, valueName);
    // The range tests must come before the shift, which is undefined for a negative or too large
    // count. Otherwise the lowest free number wins: with g_instances at binary 1011, numbers 0, 1
    // and 3 are taken and the loop picks 2. With Permanent nonzero and a stored 5 whose bit is
    // clear, 5 is kept.
    if (candidate < 0 || candidate >= static_cast<LONG>(kInstanceCount) ||
        (g_instances & (1u << candidate)) != 0) {
        candidate = -1;
        for (ULONG n = 0; n < kInstanceCount; ++n)
            if ((g_instances & (1u << n)) == 0) {
                candidate = static_cast<LONG>(n);
                break;
            }
    }
    if (candidate >= 0) {
        // The bit is taken here, so from now on whoever gives up the reader must clear it again:
        // AddDevice on its failure paths, FreeInstance once the device exists. The number is
        // written back even when Permanent is 0.
        g_instances |= 1u << candidate;
        if (key != nullptr) WriteDword(key, valueName, static_cast<ULONG>(candidate));
    }
    if (key != nullptr) ZwClose(key);
    return candidate < 0 ? kNoInstance : static_cast<ULONG>(candidate);
}

// Setting the record to kNoInstance makes a second call harmless; otherwise it could free a number
// that another reader has taken in the meantime.
void FreeInstance(DeviceRecord* record) {
    if (record->instance < kInstanceCount) g_instances &= ~(1u << record->instance);
    record->instance = kNoInstance;
}

// Writes the last two decimal digits with a leading zero and a terminator, so text needs three
// characters: 7 gives "07", 32 gives "32", 132 gives "32".
void TwoDigits(WCHAR* text, ULONG value) {
    text[0] = static_cast<WCHAR>(u'0' + (value / 10) % 10);
    text[1] = static_cast<WCHAR>(u'0' + value % 10);
    text[2] = 0;
}

// The string does not own its text but points into the caller's buffer, which must live as long as
// the name; AddDevice passes arrays inside the device record. Length has to be 0 before the first
// append, because appending starts there. The capacity is in bytes, not characters.
void BuildName(UNICODE_STRING* name, WCHAR* buffer, ULONG capacityBytes, PCWSTR prefix, ULONG number) {
    name->Buffer = buffer;
    name->Length = 0;
    name->MaximumLength = static_cast<USHORT>(capacityBytes);
    RtlAppendUnicodeToString(name, prefix);
    WCHAR digits[3];
    TwoDigits(digits, number);
    RtlAppendUnicodeToString(name, digits);
}

// The pointers are cleared after freeing because this runs repeatedly on one record: before each
// start, after a failed start, on stop and on remove. Users of these blocks must therefore be
// finished before the call.
void ReleaseConfiguration(DeviceRecord* record) {
    if (record->configuration != nullptr) ExFreePoolWithTag(record->configuration, kTag);
    if (record->interfaceInfo != nullptr) ExFreePoolWithTag(record->interfaceInfo, kTag);
    if (record->pipeOpen != nullptr) ExFreePoolWithTag(record->pipeOpen, kTag);
    if (record->infoBlock != nullptr) ExFreePoolWithTag(record->infoBlock, kTag);
    record->configuration = nullptr;
    record->interfaceInfo = nullptr;
    record->pipeOpen = nullptr;
    record->infoBlock = nullptr;
}

NTSTATUS GetDescriptor(DeviceRecord* record, UCHAR type, PVOID buffer, ULONG length) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    return SubmitUrb(record, &urb);
}

// Works through the record: each block is stored there as soon as it is allocated, so the early
// returns free nothing themselves. StartDevice calls ReleaseConfiguration when this fails, and
// another caller would have to do the same.
NTSTATUS ReadConfiguration(DeviceRecord* record) {
    USB_DEVICE_DESCRIPTOR device{};
    NTSTATUS status = GetDescriptor(record, USB_DEVICE_DESCRIPTOR_TYPE, &device, sizeof device);
    if (!NT_SUCCESS(status)) return status;
    status = BuildDeviceInfo(record, device);
    if (!NT_SUCCESS(status)) return status;
    // The configuration is read twice. The fixed-size head tells the total length, then a block of
    // that length takes the head with all interface and endpoint descriptors. A total smaller than
    // the head itself is refused, since the block would not even hold the header.
    USB_CONFIGURATION_DESCRIPTOR head{};
    status = GetDescriptor(record, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head);
    if (!NT_SUCCESS(status)) return status;
    if (head.wTotalLength < sizeof head) return STATUS_DEVICE_DATA_ERROR;
    auto* whole = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kTag));
    if (whole == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(whole, 0, head.wTotalLength);
    record->configuration = whole;
    status = GetDescriptor(record, USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, head.wTotalLength);
    if (!NT_SUCCESS(status)) return status;

    // The list must end with an entry whose descriptor is null. With 33 zeroed entries and at most
    // 32 filled, that end is there even when the list is full. Interface numbers without a
    // descriptor are skipped and leave no gap, because found advances only on a hit.
    USBD_INTERFACE_LIST_ENTRY list[33] = {};
    ULONG found = 0;
    for (ULONG n = 0; n < whole->bNumInterfaces && found < 32; ++n) {
        PUSB_INTERFACE_DESCRIPTOR descriptor =
            USBD_ParseConfigurationDescriptorEx(whole, whole, static_cast<LONG>(n), 0, -1, -1, -1);
        if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
    }
    if (found == 0) return STATUS_DEVICE_DATA_ERROR;
    PURB select = USBD_CreateConfigurationRequestEx(whole, list);
    if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Must be set before the request is submitted, since the bus driver reads the pipe limits from
    // it. Only the first interface found is adjusted here and kept below.
    for (ULONG p = 0; p < list[0].Interface->NumberOfPipes; ++p)
        list[0].Interface->Pipes[p].MaximumTransferSize = 0xFFFFFFFF;
    status = SubmitUrb(record, select);
    if (NT_SUCCESS(status)) {
        ULONG size = list[0].Interface->Length;
        ULONG pipes = list[0].Interface->NumberOfPipes;
        record->interfaceInfo =
            static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
        record->pipeOpen =
            static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, pipes > 0 ? pipes : 1, kTag));
        if (record->interfaceInfo == nullptr || record->pipeOpen == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The interface information lies inside the select request, which is freed below, so
            // the pipe handles have to be copied out first. pipeOpen has one byte per pipe, and at
            // least one byte so that an interface without pipes does not ask for an empty
            // allocation.
            std::memcpy(record->interfaceInfo, list[0].Interface, size);
            std::memset(record->pipeOpen, 0, pipes > 0 ? pipes : 1);
        }
    }
    ExFreePool(select);
    return status;
}

NTSTATUS StartDevice(DeviceRecord* record, PIRP irp) {
    ReleaseConfiguration(record);
    record->portResetNeeded = 0;
    // The lower drivers must have started the device before descriptors can be read from it, so
    // the request goes down first. The interface is enabled after the configuration is known; a
    // failure at any of the three steps releases the configuration and completes the request with
    // that status.
    NTSTATUS status = ForwardAndWait(record->lower, irp);
    if (NT_SUCCESS(status)) status = ReadConfiguration(record);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&record->interfaceLink, TRUE);
    if (!NT_SUCCESS(status)) {
        ReleaseConfiguration(record);
        return CompleteRequest(irp, status);
    }
    SetPnpState(record, kWorking);
    // Pipes the interface lacks get a null handle, and pipeOpen is written only within its
    // allocated length. With two pipes, entries 0 and 1 are marked open and the third context
    // stays null. Continuous reading starts afterwards because it is given these contexts.
    for (ULONG i = 0; i < 3; ++i) {
        PipeContext* context = &record->pipes[i];
        context->pipe =
            i < record->interfaceInfo->NumberOfPipes ? record->interfaceInfo->Pipes[i].PipeHandle : nullptr;
        if (i < record->interfaceInfo->NumberOfPipes) record->pipeOpen[i] = 1;
    }
    if (record->continuous != 0) {
        StartContinuousReading(record, &record->pipes[0]);
        StartContinuousReading(record, &record->pipes[1]);
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// Puts the reader into its unconfigured state; the status of that request.
NTSTATUS Unconfigure(DeviceRecord* record) {
    URB urb{};
    // A null configuration descriptor in a select-configuration request is what asks the USB stack
    // to unconfigure the device.
    UsbBuildSelectConfigurationRequest(&urb, sizeof(URB_SELECT_CONFIGURATION), nullptr);
    return SubmitUrb(record, &urb);
}

// What surprise removal and an unannounced remove have in common.
void TakeOffline(DeviceRecord* record, LONG state) {
    // RemoveDevice also comes here after a query-remove, whenever no surprise removal went before.
    // The state changes before the pipes are aborted, so that code checking it sees the device
    // going away. Zeroing the link's Length marks it as deleted, and a later call does not delete
    // it again.
    DisableSecondInterface(record);
    SetPnpState(record, state);
    if (record->interfaceLink.Buffer != nullptr) IoSetDeviceInterfaceState(&record->interfaceLink, FALSE);
    if (record->readerLink.Length != 0) {
        IoDeleteSymbolicLink(&record->readerLink);
        record->readerLink.Length = 0;
    }
    FreeInstance(record);
    DelayMs(10);
    AbortAllPipes(record);
    DelayMs(10);
    EndPendingTransfers(record);
}

// Applied before and after the request goes down, because lower drivers may overwrite the fields.
// For a continuous reader it also rules out D1, D2 and wake-up and maps each sleep state and
// shutdown to D3. Latencies are in units of 100 microseconds, so 200000 means 20 seconds.
void FixCapabilities(DeviceRecord* record, PDEVICE_CAPABILITIES caps) {
    caps->LockSupported = 0;
    caps->EjectSupported = 0;
    caps->Removable = 1;
    caps->SilentInstall = 1;
    caps->SurpriseRemovalOK = 1;
    if (record->continuous == 0) return;
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->WakeFromD0 = caps->WakeFromD1 = caps->WakeFromD2 = caps->WakeFromD3 = 0;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->D1Latency = caps->D2Latency = caps->D3Latency = 200000;
}

NTSTATUS QueryCapabilities(DeviceRecord* record, PIRP irp) {
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // The version and size are checked first because the whole structure is written and later
    // copied. The record's copy is refreshed only when the lower drivers succeeded, and it holds
    // the adjusted values.
    if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    FixCapabilities(record, caps);
    NTSTATUS status = ForwardAndWait(record->lower, irp);
    if (NT_SUCCESS(status)) {
        FixCapabilities(record, caps);
        std::memcpy(&record->capabilities, caps, sizeof(DEVICE_CAPABILITIES));
    }
    return CompleteRequest(irp, status, irp->IoStatus.Information);
}

NTSTATUS QueryDeviceState(DeviceRecord* record, PIRP irp) {
    // Reading and clearing the flag in one step means that one request for a reset leads to one
    // reset, even if the flag is set again meanwhile. The results of the port calls are not used;
    // the query gets its answer from the lower drivers.
    if (InterlockedExchange(&record->portResetNeeded, 0) != 0) {
        DelayMs(200);
        record->portStatus = 0;
        SendInternal(record, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &record->portStatus);
        SendInternal(record, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    }
    NTSTATUS status = ForwardAndWait(record->lower, irp);
    return CompleteRequest(irp, status, irp->IoStatus.Information);
}

// Goes back exactly one step: a working reader that got a query-remove has kRemovePending with
// kWorking behind it, and returns to kWorking. Callers check for the matching pending state first,
// since otherwise the saved state belongs to some other change.
void RestorePreviousState(DeviceRecord* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->stateLock, &irql);
    record->pnpState = record->previousPnpState;
    KeReleaseSpinLock(&record->stateLock, irql);
}

NTSTATUS RemoveDevice(DeviceRecord* record, PIRP irp) {
    PDEVICE_OBJECT device = record->self;
    if (PnpStateOf(record) != kSurpriseRemoved) TakeOffline(record, kRemovePending);
    SetPnpState(record, kRemoved);
    // The count starts at 1 in AddDevice and DispatchPnp has added 1 for this request. With one
    // transfer still running it stands at 3, the two drops leave 1, and the wait lasts until that
    // transfer drops the last one. Both drops are needed, or the wait would never end.
    CountDown(record);  // this request
    CountDown(record);  // the initial count
    KeWaitForSingleObject(&record->removeAllowed, Executive, KernelMode, FALSE, nullptr);
    ReleaseConfiguration(record);
    if (record->interfaceLink.Buffer != nullptr) RtlFreeUnicodeString(&record->interfaceLink);
    // Detached before the request goes down: the bus driver deletes its device object on remove.
    PDEVICE_OBJECT lower = record->lower;
    IoDetachDevice(lower);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // The record is the device's extension and disappears with IoDeleteDevice. Tracking must
    // therefore have ended and the second link must be freed before that call, and nothing may
    // touch the record after it.
    BridgeCancelTracking(record);
    BridgeEndTracking(record);
    BridgeWaitTrackingEnd(record);
    BridgeCloseEvents(record);
    if (record->secondInterfaceLink.Buffer != nullptr) RtlFreeUnicodeString(&record->secondInterfaceLink);
    IoDeleteDevice(device);
    return status;
}

// Start and the cancel requests are handled after the lower drivers have finished, while stop and
// removal are handled before the request is passed down. The count taken here keeps the record
// alive during the work that follows PassDown, and each branch but remove drops it at the end.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    if (PnpStateOf(record) == kRemoved) return CompleteRequest(irp, STATUS_DELETE_PENDING);
    CountUp(record);
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = StartDevice(record, irp);
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            SetPnpState(record, kStopPending);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(record->lower, irp);
            break;
        case IRP_MN_STOP_DEVICE:
            // The saved pipe handles lose their meaning once the device is unconfigured, so they
            // are cleared first. The unconfigure request must go out before the stop is passed
            // down, while the lower drivers still accept transfers.
            SetPnpState(record, kStopped);
            ReleaseConfiguration(record);
            for (PipeContext& context : record->pipes) context.pipe = nullptr;
            // The stop goes down with what the un-configure gave, so that the bus driver sees a
            // reader that did not take it.
            irp->IoStatus.Status = Unconfigure(record);
            status = PassDown(record->lower, irp);
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (PnpStateOf(record) == kStopPending) {
                status = ForwardAndWait(record->lower, irp);
                if (NT_SUCCESS(status)) RestorePreviousState(record);
                status = CompleteRequest(irp, status);
            } else {
                status = CompleteRequest(irp, STATUS_SUCCESS);
            }
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            SetPnpState(record, kRemovePending);
            // Stays set until a cancel succeeds in the lower drivers; only then are the state, the
            // hold and the tracking restored together. If the cancel fails, the device remains in
            // its pending state.
            InterlockedExchange(&record->hold, 1);
            AbortBusyPipes(record);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(record->lower, irp);
            BridgeEndTracking(record);
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (PnpStateOf(record) == kRemovePending) {
                status = ForwardAndWait(record->lower, irp);
                if (NT_SUCCESS(status)) {
                    RestorePreviousState(record);
                    InterlockedExchange(&record->hold, 0);
                    // The device works fully again: card tracking comes back too.
                    BridgeResumeTracking(record);
                }
                status = CompleteRequest(irp, status);
            } else {
                status = CompleteRequest(irp, STATUS_SUCCESS);
            }
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            TakeOffline(record, kSurpriseRemoved);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(record->lower, irp);
            BridgeEndTracking(record);
            break;
        case IRP_MN_REMOVE_DEVICE:
            // Returns directly because the record no longer exists by then, so the shared
            // CountDown below must not run.
            return RemoveDevice(record, irp);  // the counts are dropped there
        case IRP_MN_QUERY_CAPABILITIES:
            status = QueryCapabilities(record, irp);
            break;
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            status = QueryDeviceState(record, irp);
            break;
        default:
            status = PassDown(record->lower, irp);
            break;
    }
    CountDown(record);
    return status;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) { return PassDown(Record(device)->lower, irp); }

// The interface is registered first because its link supplies the registry value name for the
// instance number. It stays disabled until StartDevice. Up to the creation of the device, failures
// give back the number and the link by hand; later ones go through undo.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING interfaceLink{};
    NTSTATUS registered = IoRegisterDeviceInterface(pdo, &kReaderInterface, nullptr, &interfaceLink);
    ULONG instance = kNoInstance;
    if (NT_SUCCESS(registered)) {
        instance = AssignInstance(&interfaceLink);
    } else {
        return registered;
    }
    // All 32 numbers taken: the reader is refused; nothing of it stays.
    if (instance == kNoInstance) {
        RtlFreeUnicodeString(&interfaceLink);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceRecord), nullptr, kDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        g_instances &= ~(1u << instance);
        RtlFreeUnicodeString(&interfaceLink);
        return status;
    }
    DeviceRecord* record = Record(device);
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    record->self = device;
    record->pdo = pdo;
    // The link's buffer belongs to the record from here on; RemoveDevice or undo frees it, and the
    // local variable is just a second view of it.
    record->interfaceLink = interfaceLink;
    record->instance = instance;
    // Names count from 1 while instance numbers count from 0: instance 5 becomes
    // \DosDevices\rdrwireu06.
    BuildName(&record->readerLink, record->readerLinkText, sizeof record->readerLinkText,
              u"\\DosDevices\\rdrwireu", instance + 1);

    HANDLE interfaceKey = nullptr;
    if (NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&record->interfaceLink, 0xF003F, &interfaceKey))) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, u"PortName");
        // The stored length includes the terminator, which REG_SZ data should have.
        ZwSetValueKey(interfaceKey, &valueName, 0, 1 /* REG_SZ */, record->readerLinkText,
                      record->readerLink.Length + sizeof(WCHAR));
        ZwClose(interfaceKey);
    }

    KeInitializeSpinLock(&record->stateLock);
    KeInitializeSpinLock(&record->outstandingLock);
    KeInitializeSpinLock(&record->poweredDownLock);
    KeInitializeSpinLock(&record->secondInterfaceLock);
    KeInitializeEvent(&record->removeAllowed, SynchronizationEvent, FALSE);
    KeInitializeEvent(&record->portResetEvent, NotificationEvent, FALSE);
    // This first count stands for the device itself and keeps an idle reader from reaching zero;
    // RemoveDevice drops it.
    record->outstanding = 1;
    record->pnpState = kNotStarted;
    InitPipeContexts(record);
    BridgeInit(record);
    device->Flags |= DO_DIRECT_IO | (pdo->Flags & DO_POWER_PAGABLE);
    record->devicePower = PowerDeviceD0;
    record->systemPower = PowerSystemWorking;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, d0);

    // Does not detach the device, so a caller that has already attached must do that first.
    // Tracking has to end before the deletion because it uses the record inside the device.
    auto undo = [&](NTSTATUS result) {
        BridgeEndTracking(record);
        BridgeWaitTrackingEnd(record);
        g_instances &= ~(1u << instance);
        RtlFreeUnicodeString(&record->interfaceLink);
        IoDeleteDevice(device);
        return result;
    };
    status = BridgeStartTracking(record);
    if (!NT_SUCCESS(status)) return undo(status);
    record->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (record->lower == nullptr) return undo(STATUS_NO_SUCH_DEVICE);

    ULONG length = 0;
    // The device has no name of its own, so the reader link points to the physical device's name;
    // an open there arrives at the top of the stack and thus at this driver. One character is held
    // back from the size, and the zeroed record supplies the terminator.
    status = IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName,
                                 sizeof record->pdoName - sizeof(WCHAR), record->pdoName, &length);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&record->pdoNameString, record->pdoName);
        status = IoCreateSymbolicLink(&record->readerLink, &record->pdoNameString);
    }
    if (!NT_SUCCESS(status)) {
        // Without its reader link nobody reaches the reader: it is taken down again at once.
        record->readerLink.Length = 0;
        IoDetachDevice(record->lower);
        return undo(status);
    }
    record->ctPort = instance + kServicePortBase;
    BuildName(&record->serviceLink, record->serviceLinkText, sizeof record->serviceLinkText,
              u"\\DosDevices\\vrnx_dev_", record->ctPort);
    // Comes last because the I/O manager refuses opens of the device while this flag is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

void CountUp(DeviceRecord* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->outstandingLock, &irql);
    InterlockedIncrement(&record->outstanding);
    KeReleaseSpinLock(&record->outstandingLock, irql);
}

// The value is taken under the lock, so exactly one caller sees zero. The event is set after the
// lock is released because the waiting RemoveDevice may then delete the record, lock included.
// Whoever drops the last count must not use the record afterwards.
void CountDown(DeviceRecord* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->outstandingLock, &irql);
    LONG now = InterlockedDecrement(&record->outstanding);
    KeReleaseSpinLock(&record->outstandingLock, irql);
    if (now == 0) KeSetEvent(&record->removeAllowed, IO_NO_INCREMENT, FALSE);
}

LONG PnpStateOf(DeviceRecord* record) { return __atomic_load_n(&record->pnpState, __ATOMIC_SEQ_CST); }

// Both fields change under one lock so that they stay a matching pair for RestorePreviousState.
// Setting the same state twice makes the previous state equal to the current one.
void SetPnpState(DeviceRecord* record, LONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&record->stateLock, &irql);
    record->previousPnpState = record->pnpState;
    __atomic_store_n(&record->pnpState, state, __ATOMIC_SEQ_CST);
    KeReleaseSpinLock(&record->stateLock, irql);
}

// Sends a request down and waits for its end, so it must be called at passive level. The event and
// status block live on this stack, as do the URBs of some callers; that is why the wait has no
// timeout. The I/O manager frees the request. The argument goes into the next stack location, the
// one the lower driver reads.
NTSTATUS SendInternal(DeviceRecord* record, ULONG code, PVOID argument) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, record->lower, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    CountUp(record);
    NTSTATUS status = IoCallDriver(record->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    CountDown(record);
    return status;
}

NTSTATUS SubmitUrb(DeviceRecord* record, PURB urb) {
    return SendInternal(record, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

}  // namespace rdrwire

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    using namespace rdrwire;
    // The driver's code stays mapped once loaded: a completion routine that has just released the
    // last count of a removed device is still returning when the host unloads the driver.
    Dl_info self{};
    // RTLD_NOLOAD loads nothing new; the call just adds RTLD_NODELETE to the library already in
    // memory. If its file name cannot be found, the step is skipped and loading goes on.
    if (dladdr(reinterpret_cast<void*>(&DriverEntry), &self) != 0 && self.dli_fname != nullptr)
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    g_parameters.Buffer = g_parametersPath;
    g_parameters.Length = 0;
    g_parameters.MaximumLength = sizeof g_parametersPath;
    if (registryPath != nullptr) RtlAppendUnicodeStringToString(&g_parameters, registryPath);
    RtlAppendUnicodeToString(&g_parameters, u"\\Parameters");
    g_instances = 0;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
