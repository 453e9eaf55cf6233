// Stand-in for the outside bus enumerator of virtual reader devices: a root-enumerated device whose
// interface takes the plug and unplug requests, and the physical device objects of the children it
// plugs (hardware identifier from the request, the serial number as instance and UI number). Only
// the host's user and privileged users may open it. Ports 52 to 83 name USB readers
// ("vrnx_dev_52" to "vrnx_dev_83"): a virtual device never takes one of them.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "devplug/bus_request.h"
#include "platform/base/user_identity.h"
#include "platform/kernel/irp_forwarding.h"
#include "platform/kernel/wdm.h"

namespace {

// AddDevice registers the bus under this interface class. The resulting link is enabled once the
// device has started and disabled again on removal.
const GUID kBusInterface = {0xD45F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
constexpr ULONG kTag = 0x6E457342;  // "BsEn"
// Both ends belong to the refused range, so Plug turns down 52 and 83 but takes 51 and 84.
constexpr ULONG kFirstUsbPort = 52;
constexpr ULONG kLastUsbPort = 83;
// A plug request's hardware identifiers: at most this many UTF-16 units.
constexpr ULONG kMaxIdUnits = 512;

// Tells the two sorts of device object apart, since one driver object serves both and its dispatch
// routines receive either.
enum class Kind : ULONG { Bus = 1, Child = 2 };

struct Child;

// The device extension of the bus. The kind must stay the first field here and in Child, because
// KindOf reads it before it knows which of the two it has.
struct Bus {
    Kind kind;
    PDEVICE_OBJECT self;
    // The device handed to AddDevice, named when the PnP manager is told that the children
    // changed. Requests are sent to the lower device instead, which is whatever the bus was
    // attached on top of.
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    UNICODE_STRING interfaceLink;
    FAST_MUTEX mutex;  // guards the children list
    Child* children;
    // Counts up with each device name tried and is not tied to the serial number. A serial can
    // thus be plugged again while its earlier device object still waits for its REMOVE.
    ULONG nextChild;
};

// The device extension of a plugged child. It starts present and unreported; a bus relations
// answer makes it reported, and Unplug clears present. An unreported child is deleted by Unplug
// itself, a reported one by the REMOVE that follows.
struct Child {
    Kind kind;
    PDEVICE_OBJECT self;
    Bus* bus;
    Child* next;
    ULONG serial;
    WCHAR* hardwareIds;  // multi-string from the pool
    ULONG hardwareIdBytes;
    bool present;   // false once unplugged: the REMOVE that follows deletes the device object
    bool reported;  // the PnP manager was told of it (in a bus relations answer)
};

// Works for both extensions because the kind lies at offset 0 in each.
Kind KindOf(PDEVICE_OBJECT device) { return *static_cast<Kind*>(device->DeviceExtension); }

// Returns the status from its own parameter, because the request may no longer exist once it has
// been completed. Callers must not touch the irp afterwards either.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Puts the value together byte by byte, lowest first, so the buffer needs no alignment: 34 00 00
// 00 gives 52.
std::uint32_t ReadU32(const UCHAR* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The privileged openers: plugging and unplugging change what the smart-card subsystem sees.
bool MayOpen(PFILE_OBJECT file) {
    // A request without a file object names no opener and is refused. Otherwise the opener must be
    // the user this process runs as, or a privileged one.
    if (file == nullptr) return false;
    return file->OpenerUserId == static_cast<ULONG>(::geteuid()) || platform::IsPrivilegedUser(file->OpenerUserId);
}

// The caller holds the bus mutex. Children that are unplugged but still listed are passed over,
// which frees their serial for a new plug.
Child* FindPresent(Bus* bus, ULONG serial) {
    for (Child* child = bus->children; child != nullptr; child = child->next)
        if (child->present && child->serial == serial) return child;
    return nullptr;
}

// The caller holds the bus mutex. Walking the links and not the children lets the head of the list
// be replaced like any other entry.
void Unlink(Bus* bus, Child* gone) {
    for (Child** link = &bus->children; *link != nullptr; link = &(*link)->next)
        if (*link == gone) {
            *link = gone->next;
            return;
        }
}

// The child must be off the list by now. The identifiers go first because the Child lies in the
// device extension, which IoDeleteDevice releases.
void DeleteChild(Child* child) {
    if (child->hardwareIds != nullptr) ExFreePoolWithTag(child->hardwareIds, kTag);
    child->hardwareIds = nullptr;
    IoDeleteDevice(child->self);
}

// The length in bytes of the multi-string at the start of `units` (both terminating zeros
// included), or 0 when it does not end within `count` units or is empty.
ULONG MultiStringBytes(const UCHAR* bytes, ULONG count) {
    // For the units 'A' 0 'B' 0 0 the loop stops at i = 3, where units 3 and 4 are both zero, and
    // returns (3 + 2) * 2 = 10 bytes. The bound i + 1 < count keeps the look-ahead inside the
    // buffer.
    ULONG i = 0;
    auto unit = [&](ULONG n) { return static_cast<USHORT>(bytes[2 * n] | bytes[2 * n + 1] << 8); };
    if (count == 0 || unit(0) == 0) return 0;
    while (i + 1 < count) {
        if (unit(i) == 0 && unit(i + 1) == 0) return (i + 2) * 2;
        ++i;
    }
    return 0;
}

// Checks the request, copies the identifiers, creates the child's device object and links it, then
// has the PnP manager ask for the children again. Each failure after the allocation gives the copy
// back before the request is completed.
NTSTATUS Plug(Bus* bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The length is tested before the first read. The request must state the fixed size in its
    // first field, and what follows has to be a whole number of two-byte units.
    if (in == nullptr || length < devplug::kPlugFixedSize + 4 || ReadU32(in) != devplug::kPlugFixedSize ||
        (length - devplug::kPlugFixedSize) % 2 != 0)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    ULONG serial = ReadU32(in + 4);
    ULONG units = (length - devplug::kPlugFixedSize) / 2;
    // The search is cut at kMaxIdUnits, so a longer list is refused unless it ends within that
    // limit. ChildPnp relies on this for the size of its local buffer.
    ULONG idBytes = MultiStringBytes(in + devplug::kPlugFixedSize, units < kMaxIdUnits ? units : kMaxIdUnits);
    if (idBytes == 0) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (serial >= kFirstUsbPort && serial <= kLastUsbPort) return Complete(irp, STATUS_OBJECT_NAME_COLLISION);

    // The child needs its own copy, since the request's buffer does not outlive the request.
    auto* ids = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, idBytes, kTag));
    if (ids == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(ids, in + devplug::kPlugFixedSize, idBytes);

    // Held from the duplicate check until the child is linked, so that two requests with the same
    // serial cannot both find it free.
    ExAcquireFastMutex(&bus->mutex);
    if (FindPresent(bus, serial) != nullptr) {
        ExReleaseFastMutex(&bus->mutex);
        ExFreePoolWithTag(ids, kTag);
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    WCHAR nameText[48];
    char narrow[48];
    // The first name is \Device\KvBusChild-0. With the longest 32-bit number the text has 29
    // characters, well within both buffers.
    std::snprintf(narrow, sizeof narrow, "\\Device\\KvBusChild-%u", static_cast<unsigned>(bus->nextChild++));
    ULONG n = 0;
    for (; narrow[n] != 0; ++n) nameText[n] = static_cast<WCHAR>(narrow[n]);
    nameText[n] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameText);
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(bus->self->DriverObject, sizeof(Child), &name, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        ExReleaseFastMutex(&bus->mutex);
        ExFreePoolWithTag(ids, kTag);
        return Complete(irp, status);
    }
    auto* child = static_cast<Child*>(pdo->DeviceExtension);
    std::memset(static_cast<void*>(child), 0, sizeof *child);
    child->kind = Kind::Child;
    child->self = pdo;
    child->bus = bus;
    child->serial = serial;
    child->hardwareIds = ids;
    child->hardwareIdBytes = idBytes;
    child->present = true;
    // The child joins the list when its fields are complete and while the mutex is held, so a
    // relations query cannot meet a half-filled one.
    child->next = bus->children;
    bus->children = child;
    // The I/O manager clears the initializing flag only for devices created during DriverEntry, so
    // it has to be cleared here.
    pdo->Flags = (pdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    ExReleaseFastMutex(&bus->mutex);
    // Called after the mutex is released, because the relations query it leads to takes the same
    // mutex.
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return Complete(irp, STATUS_SUCCESS);
}

// Marks the child as gone and leaves the deletion to whoever may still know of it: the PnP manager
// if the child was reported, otherwise this routine.
NTSTATUS Unplug(Bus* bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (in == nullptr || length < devplug::kUnplugRequestSize || ReadU32(in) != devplug::kUnplugRequestSize)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    ULONG serial = ReadU32(in + 4);
    ExAcquireFastMutex(&bus->mutex);
    Child* child = FindPresent(bus, serial);
    // Read under the mutex and kept in a local, because a reported child may be deleted by its
    // REMOVE as soon as the mutex is released.
    bool unknown = child != nullptr && !child->reported;
    if (child != nullptr) child->present = false;
    // A child the PnP manager never heard of gets no REMOVE: it goes at once.
    if (unknown) Unlink(bus, child);
    ExReleaseFastMutex(&bus->mutex);
    if (child == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (unknown)
        DeleteChild(child);
    else
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return Complete(irp, STATUS_SUCCESS);
}

// The present children, for the PnP manager (a pool block it frees).
NTSTATUS BusRelationsOf(Bus* bus, PIRP irp) {
    // Counting and filling happen under one hold of the mutex, so the number of entries cannot
    // outgrow the block.
    ExAcquireFastMutex(&bus->mutex);
    ULONG count = 0;
    for (Child* child = bus->children; child != nullptr; child = child->next) count += child->present ? 1 : 0;
    // Three present children need room for three pointers after the header. With none, room for
    // one remains, so the block still holds a whole DEVICE_RELATIONS.
    SIZE_T bytes = offsetof(DEVICE_RELATIONS, Objects) + sizeof(PDEVICE_OBJECT) * (count > 0 ? count : 1);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
    if (relations == nullptr) {
        ExReleaseFastMutex(&bus->mutex);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = 0;
    for (Child* child = bus->children; child != nullptr; child = child->next)
        if (child->present) {
            relations->Objects[relations->Count++] = child->self;
            // From here on the PnP manager knows the device object, and an unplug has to wait for
            // its REMOVE.
            child->reported = true;
        }
    ExReleaseFastMutex(&bus->mutex);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return PassDown(bus->lower, irp);
}

NTSTATUS BusPnp(Bus* bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below must have started before the bus opens its interface. The request
            // comes back after the wait and is completed here, also when the start failed.
            NTSTATUS status = ForwardAndWait(bus->lower, irp);
            if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&bus->interfaceLink, TRUE);
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) return BusRelationsOf(bus, irp);
            return PassDown(bus->lower, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            IoSetDeviceInterfaceState(&bus->interfaceLink, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(bus->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            IoSetDeviceInterfaceState(&bus->interfaceLink, FALSE);
            // The children go with their bus (their own removals came first).
            ExAcquireFastMutex(&bus->mutex);
            Child* children = bus->children;
            // The list is taken over under the mutex and then deleted outside it.
            bus->children = nullptr;
            ExReleaseFastMutex(&bus->mutex);
            while (children != nullptr) {
                // Read before the deletion, since the link lies in the extension that goes with
                // the child.
                Child* next = children->next;
                DeleteChild(children);
                children = next;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = bus->lower;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            // The order matters: the link text is freed while the extension that refers to it
            // still exists, the bus leaves the stack after the lower device has seen the removal,
            // and its own device object goes last.
            RtlFreeUnicodeString(&bus->interfaceLink);
            IoDetachDevice(lower);
            IoDeleteDevice(bus->self);
            return status;
        }
        default:
            // A capabilities query keeps its status, because the devices below supply that answer;
            // the bus only passes it on.
            if (stack->MinorFunction != IRP_MN_QUERY_CAPABILITIES) irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(bus->lower, irp);
    }
}

// A pool copy of the text for IRP_MN_QUERY_ID.
NTSTATUS AnswerText(PIRP irp, const WCHAR* text, ULONG bytes) {
    // The receiver of the answer frees the block, so the child's own text is never handed out. The
    // byte count includes the terminating zeros.
    auto* copy = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
    if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(copy, text, bytes);
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

// A child is the bottom of its device stack, so its requests are completed here and not passed
// down. Those it does not know keep the status and information they came with.
NTSTATUS ChildPnp(Child* child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryHardwareIDs:
                    return AnswerText(irp, child->hardwareIds, child->hardwareIdBytes);
                // The device identifier is the first string of the list. For 'A' 0 'B' 0 0 it is
                // 'A' with its zero. The list fits in kMaxIdUnits with two zeros at its end, so
                // the terminator has room.
                case BusQueryDeviceID: {
                    ULONG units = 0;
                    while (child->hardwareIds[units] != 0) ++units;
                    WCHAR first[kMaxIdUnits];
                    std::memcpy(first, child->hardwareIds, units * sizeof(WCHAR));
                    first[units] = 0;
                    return AnswerText(irp, first, (units + 1) * sizeof(WCHAR));
                }
                // The serial in decimal, such as 100. Ten digits and the zero are the most a
                // 32-bit number needs, so 16 units suffice.
                case BusQueryInstanceID: {
                    char narrow[16];
                    std::snprintf(narrow, sizeof narrow, "%u", static_cast<unsigned>(child->serial));
                    WCHAR text[16];
                    ULONG n = 0;
                    for (; narrow[n] != 0; ++n) text[n] = static_cast<WCHAR>(narrow[n]);
                    text[n] = 0;
                    return AnswerText(irp, text, (n + 1) * sizeof(WCHAR));
                }
                default:
                    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // The caller supplies the structure, so its version and size are checked before
            // anything is written to it.
            if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
                return Complete(irp, STATUS_UNSUCCESSFUL);
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            // Declares the instance identifier unique across the system, so the PnP manager does
            // not add a part of its own for the parent.
            caps->UniqueID = 1;
            caps->Address = child->serial;
            caps->UINumber = child->serial;
            // Full power while the system works, off in the sleeping, hibernating and shutdown
            // states; PowerSystemMaximum is the end of the table, not a state.
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        case IRP_MN_REMOVE_DEVICE: {
            // Taken from the child first, because the child may be deleted further down. It leaves
            // the list under the mutex, the request is completed, and the device object goes last.
            Bus* bus = child->bus;
            ExAcquireFastMutex(&bus->mutex);
            bool unplugged = !child->present;
            if (unplugged) Unlink(bus, child);
            ExReleaseFastMutex(&bus->mutex);
            Complete(irp, STATUS_SUCCESS);
            // An unplugged child is gone for good; a present one stays for a later start.
            if (unplugged) DeleteChild(child);
            return STATUS_SUCCESS;
        }
        default:
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    if (KindOf(device) == Kind::Bus) return BusPnp(static_cast<Bus*>(device->DeviceExtension), irp);
    return ChildPnp(static_cast<Child*>(device->DeviceExtension), irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // The next power request is released before this one is passed on or completed, as the older
    // power rules demand.
    PoStartNextPowerIrp(irp);
    if (KindOf(device) == Kind::Bus) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(static_cast<Bus*>(device->DeviceExtension)->lower, irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        return Complete(irp, STATUS_SUCCESS);
    return Complete(irp, irp->IoStatus.Status);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    // The children are opened through their function driver; the bus by privileged callers only.
    if (KindOf(device) != Kind::Bus) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!MayOpen(IoGetCurrentIrpStackLocation(irp)->FileObject)) return Complete(irp, STATUS_ACCESS_DENIED);
    return Complete(irp, STATUS_SUCCESS);
}

// Serves close and cleanup. An open handle has no state of its own here, so there is nothing to
// release.
NTSTATUS DispatchSucceed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// Plug and unplug requests are taken by the bus alone. The right to send them was settled when the
// handle was opened, in DispatchCreate.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    if (KindOf(device) != Kind::Bus) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* bus = static_cast<Bus*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
        case devplug::IOCTL_BUS_PLUG:
            return Plug(bus, irp);
        case devplug::IOCTL_BUS_UNPLUG:
            return Unplug(bus, irp);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    if (KindOf(device) == Kind::Bus) return PassDown(static_cast<Bus*>(device->DeviceExtension)->lower, irp);
    return Complete(irp, irp->IoStatus.Status);
}

// Builds one bus on the given device. The steps are undone on failure, and the interface stays
// disabled until START_DEVICE succeeds.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Bus), nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* bus = static_cast<Bus*>(device->DeviceExtension);
    std::memset(static_cast<void*>(bus), 0, sizeof *bus);
    bus->kind = Kind::Bus;
    bus->self = device;
    bus->pdo = pdo;
    ExInitializeFastMutex(&bus->mutex);
    status = IoRegisterDeviceInterface(pdo, &kBusInterface, nullptr, &bus->interfaceLink);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Without a device below there is nowhere to pass requests, so the link text and the new
    // device object are given back.
    if (bus->lower == nullptr) {
        RtlFreeUnicodeString(&bus->interfaceLink);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_BUFFERED_IO | (pdo->Flags & DO_POWER_PAGABLE);
    // Cleared last, when the extension and the attachment are complete, because requests can reach
    // the device from then on.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Has nothing to free, since the device objects go with their REMOVE requests, but a driver
// without an unload routine cannot be unloaded.
void Unload(PDRIVER_OBJECT) {}

}  // namespace

// Fills in the dispatch table and creates no device; the bus comes into being when the PnP manager
// calls AddDevice.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
