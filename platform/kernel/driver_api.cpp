// The driver API's calls on devices, names, PnP and power, handed to the current I/O manager, and
// the select-configuration helpers of the USB side.
#include <cstring>

#include "platform/kernel/device_security.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb.h"

using kernel::FromUnicode;
using kernel::IoManager;

namespace {
// Valid only while an I/O manager exists: Current() is null before one is constructed and after it
// is destroyed. The manager clears it last in its destructor, so a driver's unload routine can
// still call the functions below.
IoManager& Io() { return *IoManager::Current(); }
}  // namespace

// The new device gets the openers its device type implies. A name that matches an existing
// device's, ignoring case, fails with STATUS_OBJECT_NAME_COLLISION; an unnamed device skips that
// test.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject) {
    if (driver == nullptr || deviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    return Io().CreateDevice(driver, extensionSize, deviceName, deviceType, characteristics, exclusive, deviceObject);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName, ULONG deviceType,
                              ULONG characteristics, BOOLEAN exclusive, PCUNICODE_STRING defaultSddl,
                              const GUID* classGuid, PDEVICE_OBJECT* deviceObject) {
    (void)classGuid;  // no class settings override a device's descriptor here
    if (driver == nullptr || deviceObject == nullptr || defaultSddl == nullptr) return STATUS_INVALID_PARAMETER;
    std::uint8_t openers = 0;
    // The text is parsed before anything is created, so an unreadable descriptor leaves no device
    // behind to undo.
    if (!kernel::ParseDeviceDescriptor(FromUnicode(defaultSddl), openers)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status =
        Io().CreateDevice(driver, extensionSize, deviceName, deviceType, characteristics, exclusive, deviceObject);
    // Replaces the type's default openers that CreateDevice set. On failure *deviceObject may not
    // have been written, hence the status test.
    if (NT_SUCCESS(status)) (*deviceObject)->Private->openers = openers;
    return status;
}

// Drops the device's own reference. The object itself stays until the files, requests and attached
// devices that still hold it let go.
void IoDeleteDevice(PDEVICE_OBJECT device) {
    if (device != nullptr) Io().DeleteDevice(device);
}

// Returns the device that was on top of the target's stack, which need not be the target itself.
// The caller passes requests down to it and later hands that same pointer to IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    if (source == nullptr || target == nullptr || target->Private->deleted) return nullptr;
    PDEVICE_OBJECT top = kernel::TopOfStack(target);
    top->AttachedDevice = source;
    source->Private->attachedTo = top;
    // One stack location per device: attaching to a bare device of size 1 gives 2, and a filter
    // above that gives 3. Requests are allocated with the top device's size.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The device below stays until this one detaches, even when its driver deletes it first (a bus
    // driver deletes its PDO inside the REMOVE that the function driver passed down).
    top->Private->references.fetch_add(1);
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the one being removed
// from above it.
void IoDetachDevice(PDEVICE_OBJECT target) {
    if (target == nullptr || target->AttachedDevice == nullptr) return;
    // The upper device's back pointer is cleared first, since it is reached through the field the
    // next line clears.
    target->AttachedDevice->Private->attachedTo = nullptr;
    target->AttachedDevice = nullptr;
    // Gives back the reference taken at attach. This may free the target, so nothing may touch it
    // afterwards.
    Io().ReleaseDevice(target);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) { return kernel::TopOfStack(device); }

// The target name is not looked up here but when a path is opened, so a link may be made before
// its device exists. A link name outside the DOS device namespace is refused.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
    if (linkName == nullptr || deviceName == nullptr) return STATUS_INVALID_PARAMETER;
    return Io().CreateLink(FromUnicode(linkName), FromUnicode(deviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
    if (linkName == nullptr) return STATUS_INVALID_PARAMETER;
    return Io().DeleteLink(FromUnicode(linkName));
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength, PVOID buffer,
                             PULONG resultLength) {
    kernel::DeviceNode* node = pdo != nullptr ? pdo->Private->node : nullptr;
    // Only a device object with a PnP node has these properties; a function or filter device
    // without one is refused.
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string value;
    switch (property) {
        case DevicePropertyPhysicalDeviceObjectName:
            value = pdo->Private->name;
            break;
        case DevicePropertyHardwareID:
            value = kernel::ToWide(node->hardwareId);
            value.push_back(0);  // a multi-string
            break;
        case DevicePropertyDeviceDescription:
            value = kernel::ToWide(node->hardwareId);
            break;
        case DevicePropertyUINumber: {
            ULONG number = node->capabilities.UINumber;
            if (resultLength != nullptr) *resultLength = sizeof number;
            if (bufferLength < sizeof number) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(buffer, &number, sizeof number);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // The size includes the terminator. A 21-character hardware ID takes 44 bytes as the
    // description, but 46 as the hardware ID, whose extra null closes the multi-string.
    ULONG bytes = static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR));
    // Set before the size test, so a caller can ask with a zero length, allocate that many bytes
    // and call again.
    if (resultLength != nullptr) *resultLength = bytes;
    if (bufferLength < bytes || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value.c_str(), bytes);
    return STATUS_SUCCESS;
}

// Registering leaves the interface disabled; no path opens through it until
// IoSetDeviceInterfaceState enables it. Registering the same interface again yields the same link
// and keeps its state.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interfaceClass, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING linkName) {
    if (interfaceClass == nullptr || linkName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string link;
    NTSTATUS status = Io().RegisterInterface(pdo, *interfaceClass, FromUnicode(referenceString), link);
    if (!NT_SUCCESS(status)) return status;
    return kernel::MakeUnicode(link, linkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING linkName, BOOLEAN enable) {
    if (linkName == nullptr) return STATUS_INVALID_PARAMETER;
    // Repeating the current state is not silent: enabling twice gives STATUS_OBJECT_NAME_EXISTS,
    // disabling twice STATUS_OBJECT_NAME_NOT_FOUND.
    return Io().SetInterfaceState(FromUnicode(linkName), enable != FALSE);
}

// The name must lie under \BaseNamedObjects\, or the result is null. The returned event is held by
// the handle, so the pointer must not be used after the handle is closed unless the caller took
// its own reference.
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle) {
    if (eventName == nullptr || eventHandle == nullptr) return nullptr;
    return Io().CreateNamedEvent(FromUnicode(eventName), NotificationEvent, eventHandle);
}

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle) {
    if (eventName == nullptr || eventHandle == nullptr) return nullptr;
    return Io().CreateNamedEvent(FromUnicode(eventName), SynchronizationEvent, eventHandle);
}

void IoInvalidateDeviceState(PDEVICE_OBJECT pdo) {
    if (pdo != nullptr) Io().Pnp().InvalidateState(pdo);
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (pdo != nullptr && type == BusRelations) Io().Pnp().InvalidateRelations(pdo);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut) {
    if (device == nullptr || (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
                              minorFunction != IRP_MN_WAIT_WAKE))
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = kernel::TopOfStack(device);
    PIRP irp = kernel::AllocateIrp(top->StackSize, IrpKind::Power);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KvIrpPrivate* p = irp->Private;
    // The callback and its arguments travel with the request, because it outlives this call.
    p->powerCompletion = completion;
    p->powerContext = context;
    p->powerState = state;
    p->powerMinor = minorFunction;
    p->powerDevice = device;
    // The result the requester sees if no driver in the stack sets another status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = state;
    // Stored before the request is queued: once a worker has it, it may complete at any moment,
    // even before this function returns.
    if (irpOut != nullptr) *irpOut = irp;
    // Sent from a worker: the caller may be inside a completion routine.
    Io().Workers().Queue([top, irp] { IofCallDriver(top, irp); });
    return STATUS_PENDING;
}

// Nothing to advance, since PoCallDriver sends power requests straight on without queueing them.
void PoStartNextPowerIrp(PIRP irp) { (void)irp; }

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }

// Records the new state and returns the one it replaces; it sends no request. System and device
// states are kept apart, and a null device yields a zeroed state.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE previous{};
    if (device == nullptr) return previous;
    if (type == SystemPowerState) {
        previous = device->Private->systemPower;
        device->Private->systemPower = state;
    } else {
        previous = device->Private->devicePower;
        device->Private->devicePower = state;
    }
    return previous;
}

// Walks the descriptors by their length bytes and returns the first interface that matches, with
// -1 matching any value. The descriptor at start is itself tested, so a search for the next match
// must start beyond the last one found.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                              PVOID start, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
    if (configuration == nullptr) return nullptr;
    auto* bytes = reinterpret_cast<UCHAR*>(configuration);
    std::size_t total = configuration->wTotalLength;
    std::size_t pos = start != nullptr ? static_cast<std::size_t>(static_cast<UCHAR*>(start) - bytes) : 0;
    // Both header bytes must lie inside wTotalLength, and a length below 2 ends the walk, as a
    // zero length would never advance. With lengths 9, 9, 7 and 7 in a total of 32, pos goes 0, 9,
    // 18, 25 and stops at 32.
    while (pos + 2 <= total && bytes[pos] >= 2) {
        if (bytes[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && pos + sizeof(USB_INTERFACE_DESCRIPTOR) <= total) {
            auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + pos);
            if ((interfaceNumber == -1 || d->bInterfaceNumber == interfaceNumber) &&
                (alternateSetting == -1 || d->bAlternateSetting == alternateSetting) &&
                (interfaceClass == -1 || d->bInterfaceClass == interfaceClass) &&
                (interfaceSubClass == -1 || d->bInterfaceSubClass == interfaceSubClass) &&
                (interfaceProtocol == -1 || d->bInterfaceProtocol == interfaceProtocol))
                return d;
        }
        pos += bytes[pos];
    }
    return nullptr;
}

// Builds one block holding the request and an information record per interface, in list order. The
// list ends at an entry with a null descriptor. The caller owns the block and frees it to the
// pool.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (configuration == nullptr || interfaceList == nullptr) return nullptr;
    std::size_t size = offsetof(URB_SELECT_CONFIGURATION, Interface);
    int count = 0;
    // An interface without endpoints is sized as if it had one pipe, because the record's
    // declaration already contains one.
    for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry, ++count)
        size += GET_USBD_INTERFACE_SIZE(std::max<ULONG>(entry->InterfaceDescriptor->bNumEndpoints, 1));
    // Never smaller than a whole URB, so code that treats the block as any member of the union
    // stays within it.
    size = std::max(size, sizeof(URB));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, 0x62727555));  // "Uurb"
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configuration);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (int i = 0; i < count; ++i) {
        PUSB_INTERFACE_DESCRIPTOR d = interfaceList[i].InterfaceDescriptor;
        ULONG pipes = d->bNumEndpoints;
        // Must use the same minimum of one pipe as the sizing loop. Length is also the step to the
        // next record, so a larger value here would run past the allocation. NumberOfPipes keeps
        // the true count, which may be 0.
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(std::max<ULONG>(pipes, 1)));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG p = 0; p < pipes; ++p) info->Pipes[p].MaximumTransferSize = 4096;
        // Points into the request block, so the caller's list entries are valid only until that
        // block is freed.
        interfaceList[i].Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
    return urb;
}
