// The raw USB channel: reads of the interrupt and bulk-in pipes, writes to the bulk-out pipe, class
// requests, device information and driver version on the single raw handle; transfer by transfer,
// or for the readers that need it continuously into a ring of 64-byte packets.
#include <cstring>

#include "rdrwire/driver_internal.h"

namespace rdrwire {
namespace {

// Contexts 0 and 1 carry the two reads, context 2 the write, and the busy flag lets one user
// request at a time into a context. A plain transfer goes through SendTransfer, PrepareTransfer
// and SubmitTransfer to the lower driver and ends in TransferDone. In continuous mode contexts 0
// and 1 each have a request of the driver's own, which ContinuousDone sends again while the ring
// has room; ContinuousRead takes packets from the ring or leaves one waiting read for
// ContinuousDone to serve. The ring, the waiting read and the held flag are shared under the
// context's lock. InitPipeContexts must run before that lock is used, and BuildDeviceInfo chooses
// the mode.
constexpr ULONG kStringBufferSize = 260;

// Valid only once DriverContext[0] is filled, which ContinuousRead does before it sets the cancel
// routine.
PipeContext* ContextOf(PIRP irp) { return static_cast<PipeContext*>(irp->Tail.Overlay.DriverContext[0]); }

// Stores the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits are dropped.
void PutWord(UCHAR* block, ULONG offset, ULONG value) {
    block[offset] = static_cast<UCHAR>(value & 0xFF);
    block[offset + 1] = static_cast<UCHAR>((value >> 8) & 0xFF);
}

// Reads a string descriptor as 8-bit text (the low byte of each character); 0 when absent.
ULONG ReadString(DeviceRecord* record, UCHAR index, char* text, ULONG capacity) {
    // Index 0 in a USB descriptor means that there is no such string.
    if (index == 0) return 0;
    UCHAR buffer[kStringBufferSize] = {};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE,
                                 index, 0, buffer, nullptr, sizeof buffer, nullptr);
    if (!NT_SUCCESS(SubmitUrb(record, &urb))) return 0;
    ULONG moved = urb.UrbControlDescriptorRequest.TransferBufferLength;
    if (moved > sizeof buffer) moved = sizeof buffer;
    // The descriptor states its own length in byte 0; the smaller of that and the bytes received
    // counts, so the unfilled rest of the buffer is not read as text.
    ULONG length = buffer[0] < moved ? buffer[0] : moved;
    if (length < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) return 0;
    ULONG chars = 0;
    for (ULONG i = 2; i + 1 < length + 1 && i < length && chars + 1 < capacity; i += 2)
        text[chars++] = static_cast<char>(buffer[i]);
    // The terminator is counted in the result. A descriptor of 10 bytes holds 4 characters and
    // gives 5; an empty string gives 1, which keeps it apart from the 0 of an absent one.
    text[chars] = 0;
    return chars + 1;
}

bool Contains(const char* text, ULONG length, const char* part) {
    ULONG n = static_cast<ULONG>(std::strlen(part));
    // Adding n to i, not subtracting it from length, avoids an unsigned wrap when the part is
    // longer than the text; the loop then does not run.
    for (ULONG i = 0; i + n <= length; ++i)
        if (std::memcmp(text + i, part, n) == 0) return true;
    return false;
}

// Reads kGuardSize bytes, so callers check the length against that and against the mapped buffer
// first.
bool GuardOk(const UCHAR* buffer) { return std::memcmp(buffer, RawChannelGuard, kGuardSize) == 0; }

// Ends a request that holds the context, with success as well as failure. Busy is cleared before
// completion, so a caller woken by it can send its next request at once. Must not be used by a
// request that failed to claim busy.
NTSTATUS Fail(PipeContext* context, PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    InterlockedExchange(&context->busy, 0);
    return CompleteRequest(irp, status, information);
}

// The comparison relies on the numeric order of the PnP states: kRemovePending and the values
// above it report an invalid handle.
NTSTATUS StateRefusal(DeviceRecord* record) {
    return PnpStateOf(record) >= kRemovePending ? STATUS_INVALID_HANDLE : STATUS_INVALID_DEVICE_STATE;
}

bool Usable(DeviceRecord* record) { return record->hold == 0 && PnpStateOf(record) == kWorking; }

// Sends a user request down with the context's transfer block; the request stays pending.
NTSTATUS SendTransfer(DeviceRecord* record, PipeContext* context, PIRP irp, PVOID buffer, ULONG length,
                      bool input) {
    // Prepared before the parking test, because a parked transfer is later restarted from the
    // buffer and length kept in the context.
    PrepareTransfer(context, irp, buffer, length, input);
    // Must come before parking or sending, since either may end the request before this method
    // returns.
    IoMarkIrpPending(irp);
    if (ParkIfPoweredDown(record, irp, context)) return STATUS_PENDING;
    SubmitTransfer(context, irp, TransferDone);
    return STATUS_PENDING;
}

void CancelWaitingRead(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PipeContext* context = ContextOf(irp);
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    // TakeWaitingRead leaves the read in place when its cancel routine has already been claimed,
    // so this routine still finds it here and completes it.
    bool mine = context->waitingRead == irp;
    if (mine) context->waitingRead = nullptr;
    KeReleaseSpinLock(&context->lock, irql);
    if (mine) Fail(context, irp, STATUS_CANCELLED);
}

// Takes the waiting read out of the context (lock held); nullptr when none or its cancel routine has it.
PIRP TakeWaitingRead(PipeContext* context) {
    PIRP waiting = context->waitingRead;
    if (waiting == nullptr) return nullptr;
    // A null result means the cancel routine is already under way and will wait for the lock, so
    // the slot must stay filled for it.
    if (IoSetCancelRoutine(waiting, nullptr) == nullptr) return nullptr;
    context->waitingRead = nullptr;
    return waiting;
}

// Rounds up to whole packets: 64 bytes need 1 slot, 239 bytes need 4.
ULONG Pieces(ULONG bytes) { return (bytes + kPacketSize - 1) / kPacketSize; }

// Decides, with the lock held, whether the next continuous transfer can go: it needs room in the ring
// for what it will bring. When it can, its target is set.
bool PlanNext(PipeContext* context) {
    // No request is left after a failed transfer or after EndPendingTransfers released it.
    if (context->continuousRequest == nullptr) return false;
    if (context->slotFlag != 0) {
        // With the ring full the transfer is held; ContinuousRead plans it again once it has taken
        // a packet.
        if (context->filled >= kRingSlots) {
            context->held = true;
            return false;
        }
        // The transfer writes straight into this ring slot. The write index moves on now, but
        // filled grows only when the data has arrived.
        context->current = context->ring[context->writeIndex];
        context->requestedLength = kPacketSize;
        context->writeIndex = (context->writeIndex + 1) % kRingSlots;
    } else {
        // A continuation goes to its own buffer first and is split into slots later, so room for
        // its last piece is needed before it is sent.
        if (context->filled + Pieces(context->requestedLength) > kRingSlots) {
            context->held = true;
            return false;
        }
        context->current = context->continuation;
    }
    context->held = false;
    return true;
}

// Copies the oldest packet (lock held); false when none.
bool TakePacket(PipeContext* context, UCHAR* packet) {
    if (context->filled == 0) return false;
    std::memcpy(packet, context->ring[context->readIndex], kPacketSize);
    context->readIndex = (context->readIndex + 1) % kRingSlots;
    // Lowering the count is what frees the slot for the next transfer, so the copy has to be done
    // before.
    --context->filled;
    return true;
}

// Works on the caller's copy of the packet, outside the lock. The read was accepted only with a
// length of exactly kPacketSize that fits its MDL, so the copy stays within the buffer.
NTSTATUS DeliverPacket(PipeContext* context, PIRP irp, const UCHAR* packet) {
    auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (buffer == nullptr) return Fail(context, irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(buffer, packet, kPacketSize);
    return Fail(context, irp, STATUS_SUCCESS, kPacketSize);
}

// Entered with busy already claimed by RawRead. Gives back a stored packet at once or leaves the
// request as the context's waiting read.
NTSTATUS ContinuousRead(DeviceRecord*, PipeContext* context, PIRP irp, ULONG length) {
    if (length != kPacketSize) return Fail(context, irp, STATUS_INVALID_PARAMETER);
    UCHAR packet[kPacketSize];
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    if (TakePacket(context, packet)) {
        // Taking a packet freed a slot, which may be what a held transfer was waiting for. The
        // sending is done after the lock is released, because ParkIfPoweredDown takes the same
        // lock.
        bool send = context->held && PlanNext(context);
        KeReleaseSpinLock(&context->lock, irql);
        if (send) SendContinuous(context);
        return DeliverPacket(context, irp, packet);
    }
    if (context->continuousRequest == nullptr) {
        // Continuous reading has ended on this context (a failed transfer): nothing will arrive.
        KeReleaseSpinLock(&context->lock, irql);
        return Fail(context, irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    irp->Tail.Overlay.DriverContext[0] = context;
    IoMarkIrpPending(irp);
    // The read is published and made cancellable under the lock, so ContinuousDone and the cancel
    // routine both see it only when it is complete.
    context->waitingRead = irp;
    IoSetCancelRoutine(irp, CancelWaitingRead);
    // A cancel that came before the routine was set will not call it, so the read is ended here.
    // The result is still STATUS_PENDING because the request was marked pending.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        context->waitingRead = nullptr;
        KeReleaseSpinLock(&context->lock, irql);
        Fail(context, irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&context->lock, irql);
    return STATUS_PENDING;
}

NTSTATUS RawRead(DeviceRecord* record, PipeContext* context, PIRP irp, ULONG length) {
    // Claims the context. The loser must not go through Fail, which would clear the flag of the
    // request that holds it.
    if (InterlockedCompareExchange(&context->busy, 1, 0) != 0)
        return CompleteRequest(irp, kStatusContextBusy);
    if (!Usable(record)) return Fail(context, irp, StateRefusal(record));
    // A request without an MDL has capacity 0, so a nonzero length is refused below.
    ULONG capacity = irp->MdlAddress != nullptr ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    if (length > kReadMax || length > capacity) return Fail(context, irp, STATUS_INVALID_PARAMETER);
    // An empty read succeeds without a transfer and without a guard check.
    if (length == 0) return Fail(context, irp, STATUS_SUCCESS);
    if (length < kGuardSize) return Fail(context, irp, STATUS_INVALID_PARAMETER);
    auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (buffer == nullptr) return Fail(context, irp, STATUS_INSUFFICIENT_RESOURCES);
    // The caller places the guard at the start of its own read buffer, where the arriving data
    // then overwrites it.
    if (!GuardOk(buffer)) return Fail(context, irp, STATUS_INVALID_HANDLE);
    // The buffer is not handed down in this mode; the packet is copied into it later.
    if (record->continuous != 0 && context->index < 2) return ContinuousRead(record, context, irp, length);
    if (context->pipe == nullptr) return Fail(context, irp, STATUS_INVALID_HANDLE);
    return SendTransfer(record, context, irp, buffer, length, true);
}

NTSTATUS RawWrite(DeviceRecord* record, PIRP irp, ULONG length) {
    PipeContext* context = &record->pipes[2];
    if (InterlockedCompareExchange(&context->busy, 1, 0) != 0)
        return CompleteRequest(irp, kStatusContextBusy);
    if (record->interfaceInfo == nullptr) return Fail(context, irp, STATUS_INVALID_DEVICE_STATE);
    if (!Usable(record)) return Fail(context, irp, StateRefusal(record));
    PUSBD_INTERFACE_INFORMATION info = record->interfaceInfo;
    // Index 2 must exist and be a bulk pipe, whatever else the interface offers.
    if (info->NumberOfPipes <= 2 || info->Pipes[2].PipeType != UsbdPipeTypeBulk)
        return Fail(context, irp, STATUS_INVALID_HANDLE);
    ULONG capacity = irp->MdlAddress != nullptr ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    if (length < kGuardSize || length > kWriteMax || length > capacity)
        return Fail(context, irp, STATUS_INVALID_PARAMETER);
    // A write of just the guard has no payload and succeeds with nothing sent.
    if (length == kGuardSize) return Fail(context, irp, STATUS_SUCCESS);
    auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (buffer == nullptr) return Fail(context, irp, STATUS_INSUFFICIENT_RESOURCES);
    if (!GuardOk(buffer)) return Fail(context, irp, STATUS_INVALID_HANDLE);
    // The areas can overlap, hence memmove. The payload moves to the start of the caller's buffer,
    // so the guard does not reach the device and the reported count leaves it out.
    std::memmove(buffer, buffer + kGuardSize, length - kGuardSize);
    return SendTransfer(record, context, irp, buffer, length - kGuardSize, false);
}

NTSTATUS ClassRequest(DeviceRecord* record, PIRP irp, ULONG inputLength) {
    // Fewer than the six bytes of the request's fields: refused, nothing is sent.
    if (inputLength < 6 || irp->AssociatedIrp.SystemBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    URB urb{};
    // Builds a class request without a data stage. Value and index come low byte first: the bytes
    // 00 01 34 12 02 00 give request 1, value 0x1234 and index 2. Input beyond six bytes is
    // ignored.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, in[0], in[1], static_cast<USHORT>(in[2] | in[3] << 8),
                          static_cast<USHORT>(in[4] | in[5] << 8), nullptr, nullptr, 0, nullptr);
    return SubmitUrb(record, &urb);
}

NTSTATUS RawControl(DeviceRecord* record, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Handled before the checks below, since RawRead makes its own state checks and completes the
    // request itself.
    if (code == IOCTL_CCID_INT) return RawRead(record, &record->pipes[0], irp, outputLength);
    if (code != IOCTL_RAW_CLASS_REQUEST && code != IOCTL_RAW_GET_DEVICE_INFO &&
        code != IOCTL_RAW_GET_DRIVER_VERSION)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (PnpStateOf(record) != kWorking) return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
    // Held until the answer is ready, and given back before the request is completed.
    CountUp(record);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (code == IOCTL_RAW_CLASS_REQUEST) {
        status = ClassRequest(record, irp, stack->Parameters.DeviceIoControl.InputBufferLength);
    } else if (code == IOCTL_RAW_GET_DEVICE_INFO) {
        const UCHAR* block = record->infoBlock;
        // The block starts with its own total size as BuildDeviceInfo wrote it, low byte first: 90
        // 01 means 400 bytes. A smaller output buffer gets nothing copied.
        ULONG size = block != nullptr ? static_cast<ULONG>(block[0] | block[1] << 8) : 0;
        if (block == nullptr) {
            status = STATUS_NO_SUCH_DEVICE;
        } else if (outputLength < size || irp->AssociatedIrp.SystemBuffer == nullptr) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, block, size);
            information = size;
        }
    } else {
        // The version is written through the MDL, unlike the device information, which goes
        // through the system buffer.
        void* out = outputLength >= 4 && irp->MdlAddress != nullptr
                        ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                        : nullptr;
        if (outputLength < 4) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (out == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ULONG version = kDriverVersion;
            std::memcpy(out, &version, 4);
            information = 4;
        }
    }
    CountDown(record);
    return CompleteRequest(irp, status, information);
}

// The status the bus side gave a finished transfer, as the driver passes it on: a finished transfer
// is never reported as pending.
NTSTATUS FinishedStatus(PIRP irp) {
    // The corrected status is written back into the request as well, so whoever sees its
    // completion gets the same value.
    if (irp->IoStatus.Status == STATUS_PENDING) irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
    return irp->IoStatus.Status;
}

// Reacts to STATUS_UNSUCCESSFUL alone. The flag is set before the PnP manager is told to ask for
// the device state again, so it is already there when that query comes.
void NoteFailedTransfer(DeviceRecord* record, NTSTATUS status) {
    if (status != STATUS_UNSUCCESSFUL) return;
    InterlockedExchange(&record->portResetNeeded, 1);
    IoInvalidateDeviceState(record->pdo);
}

// Ends continuous reading on a context whose transfer failed: a waiting read gets the failure.
void EndContinuous(PipeContext* context, PIRP request, NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    PIRP waiting = TakeWaitingRead(context);
    // A null pointer tells ContinuousRead that no more data will come and ends the wait in
    // EndPendingTransfers.
    context->continuousRequest = nullptr;
    context->held = false;
    KeReleaseSpinLock(&context->lock, irql);
    if (waiting != nullptr) Fail(context, waiting, status);
    // The request is gone after this, so ContinuousDone must return
    // STATUS_MORE_PROCESSING_REQUIRED and not touch it again.
    IoFreeIrp(request);
}

}  // namespace

NTSTATUS BuildDeviceInfo(DeviceRecord* record, const USB_DEVICE_DESCRIPTOR& descriptor) {
    char texts[3][kStringBufferSize / 2];
    // The elements of a braced list are evaluated in order, so the strings are read as
    // manufacturer, product, serial number.
    ULONG lengths[3] = {ReadString(record, descriptor.iManufacturer, texts[0], sizeof texts[0]),
                        ReadString(record, descriptor.iProduct, texts[1], sizeof texts[1]),
                        ReadString(record, descriptor.iSerialNumber, texts[2], sizeof texts[2])};
    ULONG total = info::kHeaderSize + lengths[0] + lengths[1] + lengths[2];
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, total, kTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // An absent string keeps length 0 and offset 0 from this clearing.
    std::memset(block, 0, total);
    auto* raw = reinterpret_cast<const UCHAR*>(&descriptor);
    PutWord(block, info::kTotalSize, total);
    // The two version numbers are stored high byte first, unlike the words from PutWord: USB 2.00
    // arrives as 00 02 and is stored as 02 00.
    block[info::kBcdUsb] = raw[3];
    block[info::kBcdUsb + 1] = raw[2];
    PutWord(block, info::kDeviceClass, descriptor.bDeviceClass);
    PutWord(block, info::kDeviceSubClass, descriptor.bDeviceSubClass);
    PutWord(block, info::kDeviceProtocol, descriptor.bDeviceProtocol);
    PutWord(block, info::kMaxPacketSize0, descriptor.bMaxPacketSize0);
    PutWord(block, info::kVendor, descriptor.idVendor);
    PutWord(block, info::kProduct, descriptor.idProduct);
    block[info::kBcdDevice] = raw[13];
    block[info::kBcdDevice + 1] = raw[12];
    PutWord(block, info::kNumConfigurations, descriptor.bNumConfigurations);
    ULONG offset = info::kHeaderSize;
    for (ULONG i = 0; i < 3; ++i) {
        if (lengths[i] == 0) continue;
        // The length and offset pairs lie four bytes apart. With lengths 5, 0 and 9 the first text
        // starts at the end of the header, the second has no entry, and the third starts 5 bytes
        // after the first.
        PutWord(block, info::kManufacturerLength + 4 * i, lengths[i]);
        PutWord(block, info::kManufacturerOffset + 4 * i, offset);
        std::memcpy(block + offset, texts[i], lengths[i]);
        offset += lengths[i];
    }
    // The old block is replaced only once the new one is complete; a failed allocation leaves it
    // in place.
    if (record->infoBlock != nullptr) ExFreePoolWithTag(record->infoBlock, kTag);
    record->infoBlock = block;
    bool product = descriptor.idProduct == kContinuousProductId;
    // Continuous mode needs the matching product ID and a product string that is missing or lacks
    // "(a)".
    record->continuous = product && (lengths[1] == 0 || !Contains(texts[1], lengths[1], "(a)")) ? 1 : 0;
    // Set only when the product string is missing as well; ResetPipesAfterPowerUp then leaves the
    // endpoints alone.
    record->productMarker = product && lengths[1] == 0 ? kContinuousProductId : 0;
    return STATUS_SUCCESS;
}

void InitPipeContexts(DeviceRecord* record) {
    for (ULONG i = 0; i < 3; ++i) {
        PipeContext* context = &record->pipes[i];
        context->index = i;
        context->device = record;
        // Starts in slot mode, where the next transfer is one packet straight into the ring.
        context->slotFlag = 1;
        KeInitializeSpinLock(&context->lock);
    }
}

// Fills the context's single transfer block, so an earlier transfer on the same context must have
// ended. Input allows short transfers, because a device may send less than was asked for. The
// continuous request passes no irp, as it needs no way back to its context from a cancel routine.
void PrepareTransfer(PipeContext* context, PIRP irp, PVOID buffer, ULONG length, bool input) {
    if (irp != nullptr) irp->Tail.Overlay.DriverContext[0] = context;
    context->requestedLength = length;
    UsbBuildInterruptOrBulkTransferRequest(
        &context->transfer, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), context->pipe, buffer, nullptr, length,
        input ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, nullptr);
}

void SubmitTransfer(PipeContext* context, PIRP irp, PIO_COMPLETION_ROUTINE done) {
    DeviceRecord* record = context->device;
    // Paid back by the completion routine, which is set for success, error and cancel alike.
    CountUp(record);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &context->transfer;
    IoSetCompletionRoutine(irp, done, context, TRUE, TRUE, TRUE);
    // The return value is not used: the completion routine gets the outcome, and the request may
    // already have ended by now.
    IoCallDriver(record->lower, irp);
}

void StartContinuousReading(DeviceRecord* record, PipeContext* context) {
    // A second start while a request exists does nothing, which keeps one continuous request per
    // context.
    if (context->pipe == nullptr || context->continuousRequest != nullptr) return;
    PIRP request = IoAllocateIrp(record->lower->StackSize, FALSE);
    // Without a request, later reads on this context get STATUS_DEVICE_NOT_CONNECTED.
    if (request == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    context->continuousRequest = request;
    context->slotFlag = 1;
    bool send = PlanNext(context);
    KeReleaseSpinLock(&context->lock, irql);
    if (send) SendContinuous(context);
}

// Sends to the target that PlanNext set. A restart after parking comes through here again without
// planning, so it uses the same slot and length. Call it without the context's lock.
void SendContinuous(PipeContext* context) {
    DeviceRecord* record = context->device;
    PIRP request = context->continuousRequest;
    PrepareTransfer(context, nullptr, context->current, context->requestedLength, true);
    if (ParkIfPoweredDown(record, request, context)) return;
    // Resets the finished request for another round; this has to come before SubmitTransfer fills
    // the next stack location.
    IoReuseIrp(request, STATUS_SUCCESS);
    SubmitTransfer(context, request, ContinuousDone);
}

NTSTATUS ContinuousDone(PDEVICE_OBJECT, PIRP irp, PVOID pointer) {
    auto* context = static_cast<PipeContext*>(pointer);
    DeviceRecord* record = context->device;
    NTSTATUS status = FinishedStatus(irp);
    if (!NT_SUCCESS(status)) {
        NoteFailedTransfer(record, status);
        // A failure during power-down is put aside to be sent again in D0; any other failure ends
        // continuous reading on this context.
        if (record->poweredDown == 0 || !ParkIfPoweredDown(record, irp, context))
            EndContinuous(context, irp, status);
        CountDown(record);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ULONG moved = context->transfer.UrbBulkOrInterruptTransfer.TransferBufferLength;
    // Limits the copying below to what was asked for, whatever length came back.
    if (moved > context->requestedLength) moved = context->requestedLength;
    UCHAR packet[kPacketSize];
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    if (context->slotFlag != 0) {
        ++context->filled;
        const UCHAR* arrived = context->current;
        // On context 1, a 16-bit value of 62 to 316 in bytes 1 and 2 makes the next transfer a
        // continuation of that value less 61, so 1 to 255 bytes. Bytes 2C 01 give 300, hence 239
        // bytes. Other values, and context 0, stay with single packets.
        ULONG frame = static_cast<ULONG>(arrived[1] | arrived[2] << 8);
        if (context->index == 1 && frame >= 62 && frame <= 316) {
            context->slotFlag = 0;
            context->requestedLength = frame - 61;
        }
    } else {
        // Splits the continuation into ring slots: 239 bytes become pieces of 64, 64, 64 and 47.
        // The next transfer is a single packet again.
        for (ULONG done = 0; done < moved; done += kPacketSize) {
            ULONG piece = moved - done < kPacketSize ? moved - done : kPacketSize;
            std::memcpy(context->ring[context->writeIndex], context->continuation + done, piece);
            context->writeIndex = (context->writeIndex + 1) % kRingSlots;
            ++context->filled;
        }
        context->slotFlag = 1;
    }
    // A continuation of no bytes adds nothing, so the ring can still be empty here; the waiting
    // read then goes on waiting.
    PIRP waiting = context->filled > 0 ? TakeWaitingRead(context) : nullptr;
    if (waiting != nullptr) TakePacket(context, packet);
    // Planned after the waiting read took its packet, so the slot it freed counts as room.
    bool send = PlanNext(context);
    KeReleaseSpinLock(&context->lock, irql);
    if (send) SendContinuous(context);
    if (waiting != nullptr) DeliverPacket(context, waiting, packet);
    // A next transfer has been counted up by now, so the count does not fall to zero between two
    // transfers.
    CountDown(record);
    // The request is the driver's own, so the I/O manager must stop completing it here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID pointer) {
    auto* context = static_cast<PipeContext*>(pointer);
    DeviceRecord* record = context->device;
    NTSTATUS status = FinishedStatus(irp);
    NoteFailedTransfer(record, status);
    if (!NT_SUCCESS(status) && record->poweredDown != 0) {
        // The block now holds the bytes moved, so the full length is put back before the transfer
        // is parked to be sent again.
        context->transfer.UrbBulkOrInterruptTransfer.TransferBufferLength = context->requestedLength;
        if (ParkIfPoweredDown(record, irp, context)) {
            // The restart counts up again in SubmitTransfer, so this round is closed here.
            CountDown(record);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    ULONG moved = context->transfer.UrbBulkOrInterruptTransfer.TransferBufferLength;
    // Bytes are reported only for a success on a working device, and at most the requested length.
    irp->IoStatus.Information = NT_SUCCESS(status) && PnpStateOf(record) == kWorking
                                    ? (moved <= context->requestedLength ? moved : context->requestedLength)
                                    : 0;
    InterlockedExchange(&context->busy, 0);
    CountDown(record);
    // Lets completion go on up to the caller; SendTransfer already marked the request pending.
    return STATUS_SUCCESS;
}

// Reads and writes belong to the raw channel's holder alone: a probe or a smart-card client of the
// same reader never reaches its pipes.
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (ClassifyOpen(stack->FileObject) != OpenKind::RawChannel)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    return RawRead(record, &record->pipes[1], irp, stack->Parameters.Read.Length);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (ClassifyOpen(stack->FileObject) != OpenKind::RawChannel)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    // The length includes the guard, which RawWrite strips before sending.
    return RawWrite(record, irp, stack->Parameters.Write.Length);
}

// Raw codes on the raw handle, the bridge's on the service channel and smart-card clients; a presence
// probe only probes (its open is all it is for).
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* record = Record(device);
    switch (ClassifyOpen(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
        case OpenKind::RawChannel:
            return RawControl(record, irp);
        case OpenKind::PresenceProbe:
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
        default:
            return BridgeDeviceControl(record, irp);
    }
}

void AbortPipe(DeviceRecord* record, ULONG index) {
    if (record->interfaceInfo == nullptr || index >= record->interfaceInfo->NumberOfPipes) return;
    URB urb{};
    UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, record->interfaceInfo->Pipes[index].PipeHandle);
    // The open mark is cleared only if the abort succeeded and the table exists.
    if (NT_SUCCESS(SubmitUrb(record, &urb)) && record->pipeOpen != nullptr) record->pipeOpen[index] = 0;
}

void AbortBusyPipes(DeviceRecord* record) {
    for (ULONG i = 0; i < 3; ++i) {
        PipeContext* context = &record->pipes[i];
        if (context->busy == 0) continue;
        AbortPipe(record, i);
        // Waits at most 10 times 10 ms for the aborted transfer to clear busy. A negative interval
        // is relative and in units of 100 ns, so -100000 is 10 ms.
        for (int step = 0; step < 10 && context->busy != 0; ++step) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000LL * 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
}

// Covers the interface's whole pipe list, including pipes without a context, and does not wait for
// their transfers.
void AbortAllPipes(DeviceRecord* record) {
    if (record->interfaceInfo == nullptr) return;
    for (ULONG i = 0; i < record->interfaceInfo->NumberOfPipes; ++i) AbortPipe(record, i);
}

// Ends only the users' waiting reads; the continuous request keeps running and fills the ring. A
// read already claimed by its cancel routine is left to that routine.
void CancelWaitingReads(DeviceRecord* record, NTSTATUS status) {
    for (ULONG i = 0; i < 2; ++i) {
        PipeContext* context = &record->pipes[i];
        KIRQL irql;
        KeAcquireSpinLock(&context->lock, &irql);
        PIRP waiting = TakeWaitingRead(context);
        KeReleaseSpinLock(&context->lock, irql);
        if (waiting != nullptr) Fail(context, waiting, status);
    }
}

// Does not abort pipes itself. It empties the parked slots, releases idle continuous requests and
// waits for those still in flight.
void EndPendingTransfers(DeviceRecord* record) {
    if (record->continuous != 0) CancelWaitingReads(record, STATUS_INVALID_HANDLE);
    for (ULONG i = 0; i < 3; ++i) {
        PipeContext* context = &record->pipes[i];
        KIRQL irql;
        KeAcquireSpinLock(&context->lock, &irql);
        PIRP parked = context->parked;
        context->parked = nullptr;
        PIRP idle = nullptr;
        // A continuous request that is not in flight (held for room or parked) is released here.
        if (context->continuousRequest != nullptr &&
            (context->held || parked == context->continuousRequest)) {
            idle = context->continuousRequest;
            context->continuousRequest = nullptr;
            context->held = false;
        }
        KeReleaseSpinLock(&context->lock, irql);
        if (parked != nullptr && parked != idle) {
            if (IoSetCancelRoutine(parked, nullptr) != nullptr) Fail(context, parked, STATUS_NO_SUCH_DEVICE);
        }
        // Freed outside the lock; the context's pointer was cleared under it, so PlanNext finds
        // nothing to send.
        if (idle != nullptr) IoFreeIrp(idle);
        // A continuous request in flight ends with the aborted pipe; its wait is bounded.
        for (int step = 0; step < 500 && context->continuousRequest != nullptr; ++step) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000LL * 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
}

}  // namespace rdrwire
