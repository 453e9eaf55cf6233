// IRPs: allocation with stack locations, passing down, completion with the routines run bottom-up,
// cancellation under the cancel spin lock, driver-built requests, memory descriptors.
// Completing an IRP that is not live (freed) or already in completion is a driver fault: it is
// counted and ignored, never a second completion.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pool.h"

namespace kernel {
namespace {

// Carries a request down a device stack and back up, and settles who ends its life. AllocateIrp
// lays the IRP and its stack locations in one block, IofCallDriver moves one location down and
// calls that driver's dispatch routine, and IofCompleteRequest climbs back and then finishes
// according to the IRP's kind. Frees and completions are checked against the live IRPs the
// IoManager tracks, when there is a manager. Driver code entered here runs inside a
// DriverCodeScope, whose counters WaitUntilOutOfDriver waits on. The memory goes with the last
// reference, in ReleaseIrp.
KSPIN_LOCK g_cancelLock = 0;

// Callbacks running now (all drivers), this thread's share of them, and the unloads waiting.
std::atomic<int> g_callbacks{0};
thread_local int t_callbacks = 0;
// Lets a thread leaving driver code skip the mutex and the wake-up while nobody waits.
std::atomic<int> g_unloadWaiters{0};
std::mutex g_codeMutex;
std::condition_variable g_codeLeft;

// Stands in for a missing dispatch routine. It returns the constant, not the IRP's status, because
// completion may already have freed the IRP.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void FinishBuilt(PIRP irp) {
    KvIrpPrivate* p = irp->Private;
    // Warnings still deliver their output, only errors do not. The copy is bounded by the caller's
    // buffer: Information 64 with an output length of 16 copies 16 bytes.
    if (p->copyOutput && !NT_ERROR(irp->IoStatus.Status) && p->outputBuffer != nullptr) {
        std::size_t bytes = std::min<std::size_t>(irp->IoStatus.Information, p->outputLength);
        std::memcpy(p->outputBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // Read out before FreeIrp, which may release the IRP. The event is set last, so a woken waiter
    // finds the output and the status block already filled.
    PKEVENT event = irp->UserEvent;
    FreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void FinishPower(PIRP irp) {
    KvIrpPrivate* p = irp->Private;
    IO_STATUS_BLOCK status = irp->IoStatus;
    if (p->powerCompletion != nullptr) {
        DriverCodeScope scope;
        p->powerCompletion(p->powerDevice, p->powerMinor, p->powerState, p->powerContext, &status);
    }
    FreeIrp(irp);
}

}  // namespace

// Without a driver, or with one that has no private record, the thread counts as running a
// callback. The thread's own share is kept for callbacks only, not for dispatch routines.
DriverCodeScope::DriverCodeScope(PDRIVER_OBJECT dispatchOf)
    : counter_(dispatchOf != nullptr && dispatchOf->Private != nullptr ? &dispatchOf->Private->calls : &g_callbacks) {
    if (counter_ == &g_callbacks) ++t_callbacks;
    counter_->fetch_add(1);
}

DriverCodeScope::~DriverCodeScope() {
    if (counter_ == &g_callbacks) --t_callbacks;
    // Once the count is down the driver's record may go: only the shared wake-up is touched after.
    if (counter_->fetch_sub(1) == 1 && g_unloadWaiters.load() > 0) {
        std::lock_guard lock(g_codeMutex);
        g_codeLeft.notify_all();
    }
}

bool WaitUntilOutOfDriver(KvDriverPrivate& driver, std::uint32_t boundMs) {
    // Announced before the counters are tested: a thread leaving driver code lowers its counter
    // first and looks for waiters second, so either it sees this waiter or the test below sees its
    // lowered count.
    g_unloadWaiters.fetch_add(1);
    // The caller may itself be inside a callback, which cannot end while it waits here. With one
    // such callback own is 1, and a shared count of 1 then means no other thread is in one.
    const int own = t_callbacks;
    bool left;
    {
        std::unique_lock lock(g_codeMutex);
        left = g_codeLeft.wait_for(lock, std::chrono::milliseconds(boundMs),
                                   [&] { return driver.calls.load() == 0 && g_callbacks.load() == own; });
    }
    g_unloadWaiters.fetch_sub(1);
    return left;
}

// Returns nullptr when the block cannot be allocated; a stack size below 1 becomes 1. The new IRP
// has one reference, that of its flow.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind) {
    if (stackSize < 1) stackSize = 1;
    std::size_t bytes = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(stackSize);
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr) return nullptr;
    // No constructor runs for the stack locations behind the IRP, so this zeroing is what gives
    // them no completion routine and no control flags.
    std::memset(memory, 0, bytes);
    auto* irp = new (memory) IRP();
    irp->Size = static_cast<USHORT>(bytes);
    irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(static_cast<char*>(memory) + sizeof(IRP));
    irp->StackCount = stackSize;
    // Locations are used from the highest down, and the cursor starts one past the last. With a
    // stack size of 3 it is 4 and points at Stack + 3; the first call down makes it 3, at Stack +
    // 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stackSize;
    irp->Private = new KvIrpPrivate();
    irp->Private->kind = kind;
    KeInitializeEvent(&irp->Private->done, NotificationEvent, FALSE);
    if (IoManager* manager = IoManager::Current()) manager->TrackIrp(irp);
    return irp;
}

// fetch_sub gives the count before the drop, so 1 marks the last holder. The private record goes
// first, as its pointer lives in the IRP, and takes the request's own buffers and MDL with it. The
// explicit destructor and raw delete match the placement new in AllocateIrp.
void ReleaseIrp(PIRP irp) {
    if (irp->Private->references.fetch_sub(1) != 1) return;
    delete irp->Private;
    irp->~IRP();
    ::operator delete(irp);
}

void FreeIrp(PIRP irp) {
    if (IoManager* manager = IoManager::Current()) manager->UntrackIrp(irp);
    ReleaseIrp(irp);
}

// A device with nothing attached above it is its own top. The device must not be null.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

}  // namespace kernel

using namespace kernel;

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    (void)chargeQuota;
    return AllocateIrp(stackSize, IrpKind::Allocated);
}

void IoFreeIrp(PIRP irp) {
    if (irp == nullptr) return;
    IoManager* manager = IoManager::Current();
    // Tested before ReleaseIrp reads anything through the pointer: a second free ends here as a
    // noted fault.
    if (manager != nullptr && !manager->UntrackIrp(irp)) {
        manager->NoteFault("IoFreeIrp of an IRP that is not live");
        return;
    }
    ReleaseIrp(irp);
}

// Puts the IRP back to its state before the first send, with the cursor past the last location and
// `status` as its starting status. Kind, stack size and reference count stay, so the caller must
// still own the IRP.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    CHAR count = irp->StackCount;
    std::memset(static_cast<void*>(irp->Stack), 0, sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(count));
    irp->CurrentLocation = static_cast<CHAR>(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + count;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    irp->Cancel = FALSE;
    irp->CancelRoutine = nullptr;
    irp->PendingReturned = FALSE;
    irp->MdlAddress = nullptr;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->UserBuffer = nullptr;
    irp->Private->completing = false;
}

// Fills the location of the first driver to be called, since the builder has none of its own. The
// caller sends the IRP; its completion frees it in FinishBuilt, so `event` and `ioStatus` must
// last until then.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID inputBuffer, ULONG inputLength,
                                   PVOID outputBuffer, ULONG outputLength, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK ioStatus) {
    PIRP irp = AllocateIrp(device->StackSize, IrpKind::Built);
    if (irp == nullptr) return nullptr;
    KvIrpPrivate* p = irp->Private;
    irp->UserIosb = ioStatus;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            // One buffer serves both directions, so it takes the larger length: 8 bytes in and 32
            // out give 32 bytes, the last 24 of them zero. FinishBuilt copies the answer back from
            // it.
            p->systemBuffer.assign(std::max(inputLength, outputLength), 0);
            if (inputLength > 0 && inputBuffer != nullptr) std::memcpy(p->systemBuffer.data(), inputBuffer, inputLength);
            irp->AssociatedIrp.SystemBuffer = p->systemBuffer.empty() ? nullptr : p->systemBuffer.data();
            p->outputBuffer = outputBuffer;
            p->outputLength = outputLength;
            p->copyOutput = outputLength > 0;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The input is passed by pointer, not copied, and must stay valid until completion.
            // The output is described by the MDL inside the private record, which is not a pool
            // block and must not go to IoFreeMdl.
            irp->AssociatedIrp.SystemBuffer = inputBuffer;
            if (outputBuffer != nullptr && outputLength > 0) {
                p->mdl.StartVa = p->mdl.MappedSystemVa = outputBuffer;
                p->mdl.ByteCount = outputLength;
                irp->MdlAddress = &p->mdl;
            }
            break;
        default:
            // The remaining method hands both of the caller's pointers to the driver untouched.
            next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
            irp->UserBuffer = outputBuffer;
            break;
    }
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    // Location 1 is the last usable one. With a stack of 2 the cursor goes 3, 2, 1 and a third
    // call is refused; the IRP is not completed here, so it remains the caller's.
    if (irp->CurrentLocation <= 1) {
        if (IoManager* manager = IoManager::Current())
            manager->NoteFault("IoCallDriver with no stack location left");
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Completion and cancellation read the device back from the location to pass it to the
    // driver's routine.
    stack->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = nullptr;
    if (stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
        dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) dispatch = InvalidRequest;
    DriverCodeScope scope(device->DriverObject);
    // The IRP may be completed and freed by the time this returns, so just the routine's own
    // result is handed on.
    return dispatch(device, irp);
}

void IofCompleteRequest(PIRP irp, KPRIORITY priorityBoost) {
    (void)priorityBoost;
    IoManager* manager = IoManager::Current();
    if (manager != nullptr && !manager->BeginCompletion(irp)) {
        manager->NoteFault("an IRP completed twice (or after it was freed)");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING && manager != nullptr)
        manager->NoteFault("an IRP completed with STATUS_PENDING");
    if (irp->CancelRoutine.exchange(nullptr) != nullptr && manager != nullptr)
        manager->NoteFault("an IRP completed with its cancel routine still set");
    // A completion routine sits in the location below the driver that set it. With a stack of 2
    // completed at location 1, the first round runs the routine that driver 2 stored in location
    // 1, and the second runs the one the sender stored in location 2.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        // Cleared so that a driver that stops completion and sends the IRP down again does not
        // meet the old routine and flags there.
        stack->CompletionRoutine = nullptr;
        stack->Control = 0;
        // Moved up before the call, so the routine finds its own driver's location current. Past
        // the top there is none, and the sender's routine gets a null device.
        IoSkipCurrentIrpStackLocation(irp);
        PDEVICE_OBJECT device =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The routine may stop completion and hand the IRP to another thread, which may complete
            // it before the routine has returned: the IRP is the driver's from here.
            if (manager != nullptr) manager->EndCompletion(irp);
            NTSTATUS more;
            {
                DriverCodeScope scope;
                more = routine(device, irp, context);
            }
            if (more == STATUS_MORE_PROCESSING_REQUIRED) return;
            // The routine let completion go on, so it has to be claimed again; this fails if the
            // IRP was completed or freed meanwhile.
            if (manager != nullptr && !manager->BeginCompletion(irp)) {
                manager->NoteFault("an IRP completed again while its completion went on");
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    switch (irp->Private->kind) {
        case IrpKind::User:
            if (manager != nullptr) manager->FinishUserIrp(irp);
            break;
        case IrpKind::Built:
            FinishBuilt(irp);
            break;
        case IrpKind::Power:
            FinishPower(irp);
            break;
        case IrpKind::Internal:
            // Not freed here: the waiting sender still reads the status and then frees the IRP.
            KeSetEvent(&irp->Private->done, IO_NO_INCREMENT, FALSE);
            break;
        case IrpKind::Allocated:
            if (manager != nullptr) manager->NoteFault("a driver-allocated IRP completed without being taken back");
            break;
    }
}

// Returns TRUE when a cancel routine was called. Otherwise the Cancel flag stays set for the
// driver to find.
BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    // Taken by exchange, so the routine goes either to this call or to whoever else clears it, not
    // to both.
    PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine needs this saved level to release the lock taken above.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    DriverCodeScope scope;
    routine(device, irp);  // releases the cancel spin lock
    return TRUE;
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

ULONG IoGetRequestorProcessId(PIRP irp) {
    PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
    return file != nullptr ? file->OpenerProcessId : 0;
}

// The MDL is attached to the IRP only if that has none yet. ReleaseIrp does not free it, so it
// needs its own IoFreeMdl.
PMDL IoAllocateMdl(PVOID address, ULONG length, BOOLEAN secondary, BOOLEAN chargeQuota, PIRP irp) {
    (void)secondary, (void)chargeQuota;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), 0x6C644D4B));  // "KMdl"
    if (mdl == nullptr) return nullptr;
    std::memset(mdl, 0, sizeof(MDL));
    mdl->StartVa = address;
    mdl->ByteCount = length;
    if (irp != nullptr && irp->MdlAddress == nullptr) irp->MdlAddress = mdl;
    return mdl;
}

void IoFreeMdl(PMDL mdl) { ExFreePool(mdl); }

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->MappedSystemVa = mdl->StartVa; }

// Callers must be ready for nullptr, which also comes back when MappingFails reports a failure. An
// MDL not yet built falls back to its start address.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority) {
    (void)priority;
    if (mdl == nullptr || kernel::MappingFails()) return nullptr;
    return mdl->MappedSystemVa != nullptr ? mdl->MappedSystemVa : mdl->StartVa;
}
