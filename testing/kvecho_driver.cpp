// The kernel layer's test driver "KvEcho": a legacy driver with three devices ("\\.\KvEcho" does
// buffered reads and writes, "\\.\KvEchoDirect" direct ones, "\\.\KvEchoControl" is a control
// device for the host's user and privileged users alone) that echoes, holds reads until data is
// written (cancellable), pends requests for cancel/complete races, blocks in a dispatch routine on
// request, works with a named event and runs a system thread. The file "\single" of a device opens
// once at a time, and its cleanup takes a while, as a reader's raw channel does. Only for tests.
#include <cstring>

#include "platform/kernel/wdm.h"
#include "testing/test_driver.h"
#include "testing/kvecho_codes.h"

namespace {

using test_driver::Complete;

// Stored low byte first, the value lies in memory as 45 63 68 6F, which reads as the text. Create
// allocates with this tag, and Close has to free with the same one.
constexpr ULONG kTag = 0x6F686345;  // "Echo"

// Create hangs one of these on the file object's FsContext for each open that succeeds,
// IOCTL_KVECHO_OPENER copies it out byte for byte, and Close frees it. A change of its fields
// therefore changes that answer's layout.
struct Opener {
    ULONG pid;
    ULONG uid;
    // In bytes, not characters; 0 also stands for a name that was too long to keep.
    USHORT nameLength;
    WCHAR name[64];
};

// Lives in the device extension, so each device has its own queues, data and events, and they go
// with IoDeleteDevice. The spin lock is held wherever the lists or the data change. A queued
// request belongs to whoever gets hold of its cancel routine: Dequeue by taking it back, or
// CancelQueued by being run.
struct EchoDevice {
    KSPIN_LOCK lock;
    LIST_ENTRY reads;    // pending reads, waiting for data
    LIST_ENTRY parked;   // IOCTL_KVECHO_PEND requests
    UCHAR data[4096];
    ULONG dataLength;
    // A notification event that nothing here clears: after one IOCTL_KVECHO_UNBLOCK, later
    // IOCTL_KVECHO_BLOCK requests on this device return at once.
    KEVENT unblock;
    // The open namedHandle keeps this object alive, so the two are valid together; nullptr means
    // there is no named event, whatever namedHandle still holds.
    PKEVENT named;
    HANDLE namedHandle;
    HANDLE thread;
    KEVENT stopThread;
    PVOID leaked;
    UNICODE_STRING link;
    WCHAR linkBuffer[64];
    LONG singleOpens;  // files "\single" open
};

// An entry is filled only once MakeDevice has fully succeeded, so nullptr tells Unload that there
// is nothing to undo.
PDEVICE_OBJECT g_devices[3];

EchoDevice* Ext(PDEVICE_OBJECT device) { return static_cast<EchoDevice*>(device->DeviceExtension); }

// Serves Write as well as ServeReads. The flag MakeDevice put on the device decides where the
// caller's bytes are: behind an MDL that must be mapped, or in the system buffer. A missing MDL or
// a failed mapping gives nullptr, which callers have to check.
void* ReadBuffer(PDEVICE_OBJECT device, PIRP irp) {
    if (device->Flags & DO_DIRECT_IO)
        return irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
    return irp->AssociatedIrp.SystemBuffer;
}

// Cancel routine of both queues: the request leaves its queue under the device lock.
void CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held, so it is released first, back to
    // the IRQL saved in the request, and only then is the device lock taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    EchoDevice* ext = Ext(device);
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    // The request is sure to be in a list here: Queue inserts it before releasing this lock, and
    // Dequeue skips a request whose cancel routine it could not take back.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->lock, irql);
    Complete(irp, STATUS_CANCELLED);
}

// Queues the request, cancellable; false when it was cancelled already (then it is completed here).
bool Queue(EchoDevice* ext, PLIST_ENTRY queue, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    // The routine is set before Cancel is read, so a cancel cannot slip in between unnoticed. If
    // the request is cancelled and the routine comes back, CancelQueued will not run and the
    // request is completed here. If nullptr comes back, CancelQueued is already on its way and
    // waits for the lock, so the request must still be inserted for it to remove.
    IoSetCancelRoutine(irp, CancelQueued);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&ext->lock, irql);
        Complete(irp, STATUS_CANCELLED);
        return false;
    }
    // Must happen before the lock is released: from then on another thread may dequeue and
    // complete the request, so neither this function nor its callers touch it again.
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->lock, irql);
    return true;
}

// Takes the first request of the queue whose cancel routine it could take back; nullptr if none.
PIRP Dequeue(EchoDevice* ext, PLIST_ENTRY queue, PFILE_OBJECT file = nullptr) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    for (PLIST_ENTRY entry = queue->Flink; entry != queue; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // Tested before the cancel routine is taken, because a request that is skipped has to stay
        // cancellable.
        if (file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // its cancel routine runs
        RemoveEntryList(entry);
        KeReleaseSpinLock(&ext->lock, irql);
        return irp;
    }
    KeReleaseSpinLock(&ext->lock, irql);
    return nullptr;
}

// Matches held data with held reads, oldest read first, after each queued read and each stored
// write. A read gets what is there and does not wait to be filled: with 10 bytes held and reads of
// 4 and 20 waiting, the first gets 4, the second 6, and the loop ends. The lock is not held on the
// call to Dequeue, which takes it itself.
void ServeReads(PDEVICE_OBJECT device) {
    EchoDevice* ext = Ext(device);
    while (ext->dataLength > 0) {
        PIRP irp = Dequeue(ext, &ext->reads);
        if (irp == nullptr) return;
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        void* buffer = ReadBuffer(device, irp);
        KIRQL irql;
        KeAcquireSpinLock(&ext->lock, &irql);
        ULONG n = length < ext->dataLength ? length : ext->dataLength;
        if (buffer != nullptr) std::memcpy(buffer, ext->data, n);
        std::memmove(ext->data, ext->data + n, ext->dataLength - n);
        ext->dataLength -= n;
        KeReleaseSpinLock(&ext->lock, irql);
        Complete(irp, buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, n);
    }
}

// Ignores case. Create, Cleanup and Close each ask again, and their answers must agree for
// singleOpens to stay balanced.
bool IsSingle(PFILE_OBJECT file) {
    UNICODE_STRING single;
    RtlInitUnicodeString(&single, u"\\single");
    return RtlEqualUnicodeString(&file->FileName, &single, TRUE) != FALSE;
}

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    static const WCHAR deny[] = u"\\deny";
    UNICODE_STRING denied;
    RtlInitUnicodeString(&denied, deny);
    if (RtlEqualUnicodeString(&file->FileName, &denied, TRUE)) return Complete(irp, STATUS_ACCESS_DENIED);
    // Counts first and looks afterwards, so of two opens at the same moment only one sees 1; the
    // other takes its own step back. Files with other names never reach the increment.
    if (IsSingle(file) && InterlockedIncrement(&Ext(device)->singleOpens) != 1) {
        InterlockedDecrement(&Ext(device)->singleOpens);
        return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    }
    auto* opener = static_cast<Opener*>(ExAllocatePoolWithTag(PagedPool, sizeof(Opener), kTag));
    if (opener == nullptr) {
        // No Close follows a failed open, so the slot has to be given back here.
        if (IsSingle(file)) InterlockedDecrement(&Ext(device)->singleOpens);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(opener, 0, sizeof *opener);
    opener->pid = file->OpenerProcessId;
    opener->uid = file->OpenerUserId;
    // The name has room for 128 bytes and the length must be below that, so at most 63 characters
    // are kept and a zero from the memset ends them. A longer name is recorded as empty, not cut
    // short.
    opener->nameLength = static_cast<USHORT>(file->FileName.Length < sizeof opener->name ? file->FileName.Length : 0);
    if (opener->nameLength > 0) std::memcpy(opener->name, file->FileName.Buffer, opener->nameLength);
    file->FsContext = opener;
    return Complete(irp, STATUS_SUCCESS);
}

// Comes when the file's last handle is closed, before Close. The "\single" slot is given back only
// in Close, so an open tried during the pause below is refused with STATUS_INVALID_DEVICE_STATE.
NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp) {
    // The file's held reads end with it.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    EchoDevice* ext = Ext(device);
    while (PIRP held = Dequeue(ext, &ext->reads, file)) Complete(held, STATUS_CANCELLED);
    if (IsSingle(file)) {
        LARGE_INTEGER pause;
        // Negative means relative to now, in units of 100 ns: 10000 of them make 1 ms.
        pause.QuadPart = -10000LL * 500;  // 500 ms
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (IsSingle(file)) InterlockedDecrement(&Ext(device)->singleOpens);
    if (file->FsContext != nullptr) ExFreePoolWithTag(file->FsContext, kTag);
    file->FsContext = nullptr;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Read(PDEVICE_OBJECT device, PIRP irp) {
    EchoDevice* ext = Ext(device);
    // Each read goes through the queue even if data is there already, which keeps reads in order
    // of arrival. Once queued it counts as pending, so STATUS_PENDING is returned even when
    // ServeReads completes it right away.
    if (!Queue(ext, &ext->reads, irp)) return STATUS_CANCELLED;
    ServeReads(device);
    return STATUS_PENDING;
}

NTSTATUS Write(PDEVICE_OBJECT device, PIRP irp) {
    EchoDevice* ext = Ext(device);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    void* buffer = ReadBuffer(device, irp);
    if (buffer == nullptr && length > 0) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    // A write is stored whole or not at all: with 4000 bytes held, 96 are free and a write of 100
    // is refused. The subtraction cannot wrap, since this check keeps dataLength at 4096 or less.
    if (length > sizeof ext->data - ext->dataLength) {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(irp, STATUS_BUFFER_OVERFLOW);
    }
    std::memcpy(ext->data + ext->dataLength, buffer, length);
    ext->dataLength += length;
    KeReleaseSpinLock(&ext->lock, irql);
    // The writer does not wait for a reader. The request is gone after this line, so the return
    // value below is a constant and not read from it.
    Complete(irp, STATUS_SUCCESS, length);
    ServeReads(device);
    return STATUS_SUCCESS;
}

void ThreadMain(PVOID context) {
    auto* ext = static_cast<EchoDevice*>(context);
    KeWaitForSingleObject(&ext->stopThread, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Returns only when the thread has ended, so that Unload can delete the extension the thread waits
// in. Without a thread it does nothing, which lets the stop request and Unload both call it.
void StopThread(EchoDevice* ext) {
    if (ext->thread == nullptr) return;
    PVOID object = nullptr;
    // The wait needs the thread object, not its handle; the reference is held until the wait is
    // over.
    ObReferenceObjectByHandle(ext->thread, 0, *PsThreadType, KernelMode, &object, nullptr);
    KeSetEvent(&ext->stopThread, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(ext->thread);
    ext->thread = nullptr;
}

NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    EchoDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* system = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KVECHO_ECHO: {
            ULONG n = in < out ? in : out;
            return Complete(irp, STATUS_SUCCESS, n);  // the system buffer holds the input already
        }
        case IOCTL_KVECHO_ECHO_DIRECT: {
            // The output buffer must come with its guard: direct I/O shows the caller's bytes.
            auto* target = static_cast<UCHAR*>(
                irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr);
            if (target == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            // Testing the length first keeps the compare inside the buffer and out - 4 from
            // wrapping. With 10 bytes in and 12 out, 8 are copied behind the guard and 12 are
            // reported.
            if (out < 4 || std::memcmp(target, "GARD", 4) != 0) return Complete(irp, STATUS_INVALID_HANDLE);
            ULONG n = in < out - 4 ? in : out - 4;
            std::memcpy(target + 4, system, n);
            return Complete(irp, STATUS_SUCCESS, n + 4);
        }
        case IOCTL_KVECHO_OPENER: {
            auto* opener = static_cast<Opener*>(stack->FileObject->FsContext);
            if (out < sizeof(Opener)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(system, opener, sizeof(Opener));
            return Complete(irp, STATUS_SUCCESS, sizeof(Opener));
        }
        case IOCTL_KVECHO_PEND:
            return Queue(ext, &ext->parked, irp) ? STATUS_PENDING : STATUS_CANCELLED;
        case IOCTL_KVECHO_RELEASE: {
            ULONG released = 0;
            // Requests whose cancel routine is already running are passed over and not counted.
            // Without room for the count the release still happens and reports 0 bytes.
            while (PIRP held = Dequeue(ext, &ext->parked)) {
                Complete(held, STATUS_SUCCESS);
                ++released;
            }
            if (out >= sizeof(ULONG)) std::memcpy(system, &released, sizeof released);
            return Complete(irp, STATUS_SUCCESS, out >= sizeof(ULONG) ? sizeof(ULONG) : 0);
        }
        case IOCTL_KVECHO_BLOCK: {
            LARGE_INTEGER bound;
            bound.QuadPart = -30LL * 10000000;  // 30 s: a test that forgets to unblock still ends
            // Holds the calling thread inside the dispatch routine, so the request that unblocks
            // it has to come from another thread.
            NTSTATUS status = KeWaitForSingleObject(&ext->unblock, Executive, KernelMode, FALSE, &bound);
            return Complete(irp, status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
        }
        case IOCTL_KVECHO_UNBLOCK:
            KeSetEvent(&ext->unblock, IO_NO_INCREMENT, FALSE);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVECHO_NAMED_EVENT: {
            // Input: the event's name (8-bit); the driver makes "\BaseNamedObjects\<name>".
            if (ext->named != nullptr || in == 0 || in > 40) return Complete(irp, STATUS_INVALID_PARAMETER);
            WCHAR name[64] = u"\\BaseNamedObjects\\";
            ULONG prefix = 18;
            // The prefix has 18 characters and the name at most 40, so 58 of the 64 are used and
            // the zeros of the initializer end the string. Going through UCHAR keeps bytes from
            // 0x80 up from being sign-extended.
            for (ULONG i = 0; i < in; ++i) name[prefix + i] = static_cast<UCHAR*>(system)[i];
            UNICODE_STRING text;
            RtlInitUnicodeString(&text, name);
            ext->named = IoCreateNotificationEvent(&text, &ext->namedHandle);
            return Complete(irp, ext->named != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        }
        case IOCTL_KVECHO_SET_NAMED:
            if (ext->named == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            KeSetEvent(ext->named, IO_NO_INCREMENT, FALSE);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVECHO_WAIT_NAMED: {
            if (ext->named == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            LARGE_INTEGER bound;
            bound.QuadPart = -30LL * 10000000;
            NTSTATUS status = KeWaitForSingleObject(ext->named, Executive, KernelMode, FALSE, &bound);
            return Complete(irp, status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
        }
        case IOCTL_KVECHO_CLOSE_NAMED:
            if (ext->named != nullptr) ZwClose(ext->namedHandle);
            ext->named = nullptr;
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVECHO_START_THREAD:
            if (ext->thread != nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            // The last stop left the event set; without clearing it a new thread would end at
            // once.
            KeClearEvent(&ext->stopThread);
            return Complete(irp, PsCreateSystemThread(&ext->thread, 0, nullptr, nullptr, nullptr, ThreadMain, ext));
        case IOCTL_KVECHO_STOP_THREAD:
            StopThread(ext);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVECHO_LEAK:
            if (ext->leaked == nullptr) ext->leaked = ExAllocatePoolWithTag(NonPagedPool, 16, 0x6B61654C);  // "Leak"
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVECHO_UNLEAK:
            if (ext->leaked != nullptr) ExFreePoolWithTag(ext->leaked, 0x6B61654C);
            ext->leaked = nullptr;
            return Complete(irp, STATUS_SUCCESS);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void Unload(PDRIVER_OBJECT driver) {
    (void)driver;
    // DriverEntry also comes here after a partial start, when later entries are still nullptr. The
    // device is deleted last because the thread's event and the link's text lie in its extension.
    for (PDEVICE_OBJECT& device : g_devices) {
        if (device == nullptr) continue;
        EchoDevice* ext = Ext(device);
        StopThread(ext);
        if (ext->named != nullptr) ZwClose(ext->namedHandle);
        if (ext->leaked != nullptr) ExFreePoolWithTag(ext->leaked, 0x6B61654C);
        IoDeleteSymbolicLink(&ext->link);
        IoDeleteDevice(device);
        device = nullptr;
    }
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const WCHAR* name, const WCHAR* link, ULONG flag, PDEVICE_OBJECT* out,
                    PCWSTR sddl = nullptr) {
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status;
    if (sddl != nullptr) {
        UNICODE_STRING descriptor;
        RtlInitUnicodeString(&descriptor, sddl);
        status = IoCreateDeviceSecure(driver, sizeof(EchoDevice), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                      &descriptor, nullptr, &device);
    } else {
        status = IoCreateDevice(driver, sizeof(EchoDevice), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    }
    if (!NT_SUCCESS(status)) return status;
    EchoDevice* ext = Ext(device);
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    KeInitializeSpinLock(&ext->lock);
    InitializeListHead(&ext->reads);
    InitializeListHead(&ext->parked);
    KeInitializeEvent(&ext->unblock, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->stopThread, NotificationEvent, FALSE);
    // The link's text is kept in the extension because Unload needs it to delete the link. The
    // memset left Length at 0, so the append below starts from an empty string.
    ext->link.Buffer = ext->linkBuffer;
    ext->link.MaximumLength = sizeof ext->linkBuffer;
    RtlAppendUnicodeToString(&ext->link, link);
    status = IoCreateSymbolicLink(&ext->link, &deviceName);
    if (!NT_SUCCESS(status)) {
        // The caller's pointer is not set yet, so Unload would not find this device.
        IoDeleteDevice(device);
        return status;
    }
    // Tells the I/O manager how to hand over read and write buffers, and ReadBuffer which of the
    // two to use.
    device->Flags |= flag;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *out = device;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    (void)registryPath;
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = Close;
    driver->MajorFunction[IRP_MJ_READ] = Read;
    driver->MajorFunction[IRP_MJ_WRITE] = Write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = Unload;
    NTSTATUS status = MakeDevice(driver, u"\\Device\\KvEcho", u"\\DosDevices\\KvEcho", DO_BUFFERED_IO, &g_devices[0]);
    if (NT_SUCCESS(status))
        status = MakeDevice(driver, u"\\Device\\KvEchoDirect", u"\\??\\KvEchoDirect", DO_DIRECT_IO, &g_devices[1]);
    if (NT_SUCCESS(status))
        status = MakeDevice(driver, u"\\Device\\KvEchoControl", u"\\DosDevices\\KvEchoControl", DO_BUFFERED_IO,
                            &g_devices[2], SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    // A driver whose DriverEntry fails does not get its unload routine called, so the devices made
    // so far are removed here.
    if (!NT_SUCCESS(status)) Unload(driver);
    return status;
}
