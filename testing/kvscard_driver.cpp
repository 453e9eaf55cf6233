// The test smart-card reader driver "KvScard": a function driver over any USB device (the tests
// plug a scripted one) that publishes a smart-card reader interface and plays the reader and its
// card: insertion and removal by vendor requests, an answer to reset, T=0 and T=1, an APDU echo
// (the command comes back followed by 90 00), attributes, and presence tracking that waits (and
// can be cancelled). The DWORD "RefuseOpens" of its service key, read when it loads, is the number of
// first opens it refuses as busy (a reader the resource manager cannot open when it arrives). Only
// for tests.
#include <atomic>
#include <cstring>

#include "platform/kernel/wdm.h"
#include "testing/test_driver.h"
#include "testing/kvscard_codes.h"

namespace {

using test_driver::Complete;
using test_driver::CompleteWithBytes;

// {50DD5230-BA8A-11D1-BF5D-0000F805F530}: smart-card readers.
const GUID kReaderClass = {0x50dd5230, 0xba8a, 0x11d1, {0xbf, 0x5d, 0x00, 0x00, 0xf8, 0x05, 0xf5, 0x30}};
// Answers requests that need a card while none is in, and a query for the answer to reset before
// the card was powered.
constexpr NTSTATUS kStatusNoMedia = static_cast<NTSTATUS>(0xC0000178);
// Size of the card's buffer; the requests that put in a card refuse a longer answer to reset.
constexpr ULONG kMaxAtr = 33;
// The protocols are bits of a mask, so a caller can offer both with 3.
constexpr ULONG kProtocolT0 = 1;
constexpr ULONG kProtocolT1 = 2;

// The reader and its card, kept in the device extension. Whether a card is in is told by present,
// not by state: an eject clears present and leaves state as it was, and the state request answers
// "absent" on its own. There is one tracking slot for the whole device, not one per file, and it
// changes only under the lock.
struct CardDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    UNICODE_STRING interfaceLink;
    KSPIN_LOCK lock;
    ULONG unit;
    bool started;
    bool present;
    ULONG state;
    // 0 until a protocol is chosen, and again after each power-up, power-down or change of card.
    ULONG protocol;
    UCHAR atr[kMaxAtr];
    ULONG atrLength;
    UCHAR attribute[64];
    ULONG attributeLength;
    PIRP tracking;      // the one pending IS_PRESENT / IS_ABSENT
    bool trackPresent;  // what it waits for
    ULONG busyPowers;   // power-ups still to refuse as busy
    KvScardCounts counts;
};

// Only counts up: a reader that goes does not give its number back.
volatile LONG g_nextUnit = 0;

CardDevice* Ext(PDEVICE_OBJECT device) { return static_cast<CardDevice*>(device->DeviceExtension); }

void CancelTracking(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CardDevice* ext = Ext(device);
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    // SettleTracking leaves the slot alone when it cannot take the cancel routine back, so a
    // cancelled request is still there for this routine to clear.
    if (ext->tracking == irp) ext->tracking = nullptr;
    KeReleaseSpinLock(&ext->lock, irql);
    Complete(irp, STATUS_CANCELLED);
}

// Completes the tracking request when what it waits for has come (or with `status` regardless).
void SettleTracking(CardDevice* ext, bool force, NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    PIRP irp = ext->tracking;
    // The order of the tests matters: the cancel routine is taken back last, only when the request
    // is really to be completed. Taken earlier, it would leave a request that goes on waiting
    // without a way to cancel it. If nullptr comes back, CancelTracking is running and completes
    // the request itself.
    if (irp == nullptr || (!force && ext->trackPresent != ext->present) || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        KeReleaseSpinLock(&ext->lock, irql);
        return;
    }
    ext->tracking = nullptr;
    KeReleaseSpinLock(&ext->lock, irql);
    Complete(irp, force ? status : STATUS_SUCCESS);
}

// Answers at once if the card is already in or out as asked; otherwise the request takes the one
// slot, and a second one is refused as busy. SettleTracking completes it later, when a request
// changes the card, its file is closed or the device goes.
NTSTATUS Track(CardDevice* ext, PIRP irp, bool present) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    if (ext->present == present) {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(irp, STATUS_SUCCESS);
    }
    if (ext->tracking != nullptr) {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(irp, STATUS_DEVICE_BUSY);
    }
    // Set before Cancel is read, so that a cancel is not missed. If the request is cancelled but
    // its routine is already taken, the code goes on and stores the request: CancelTracking waits
    // for the lock and then clears the slot.
    IoSetCancelRoutine(irp, CancelTracking);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(irp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(irp);
    ext->tracking = irp;
    ext->trackPresent = present;
    KeReleaseSpinLock(&ext->lock, irql);
    return STATUS_PENDING;
}

NTSTATUS PutText(PIRP irp, ULONG out, const char* text) {
    // The terminating zero is not part of the length passed on.
    return CompleteWithBytes(irp, out, text, static_cast<ULONG>(std::strlen(text)));
}

NTSTATUS GetAttribute(CardDevice* ext, PIRP irp, ULONG id, ULONG out) {
    switch (id) {
        case scard::SCARD_ATTR_VENDOR_NAME:
            return PutText(irp, out, kKvScardVendor);
        case scard::SCARD_ATTR_VENDOR_IFD_TYPE:
            return PutText(irp, out, kKvScardType);
        case scard::SCARD_ATTR_DEVICE_UNIT:
            return CompleteWithBytes(irp, out, &ext->unit, sizeof ext->unit);
        case scard::SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            return CompleteWithBytes(irp, out, &ext->protocol, sizeof ext->protocol);
        case scard::SCARD_ATTR_ATR_STRING:
            // The comparison relies on the order of the state constants: states below
            // SCARD_NEGOTIABLE are those of a card without power, whose answer to reset is not
            // known yet.
            if (!ext->present || ext->state < scard::SCARD_NEGOTIABLE) return Complete(irp, kStatusNoMedia);
            return CompleteWithBytes(irp, out, ext->atr, ext->atrLength);
        case kKvScardUserAttribute:
            return CompleteWithBytes(irp, out, ext->attribute, ext->attributeLength);
        default:
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    CardDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The first four input bytes, shared by the requests that take a number: attribute id, power
    // action, protocol mask, count or milliseconds. It stays 0 when the input is shorter.
    ULONG word = 0;
    if (in >= sizeof word) std::memcpy(&word, buffer, sizeof word);
    if (!ext->started) return Complete(irp, STATUS_DEVICE_REMOVED);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case scard::IOCTL_SMARTCARD_GET_STATE: {
            ULONG state = ext->present ? ext->state : scard::SCARD_ABSENT;
            return CompleteWithBytes(irp, out, &state, sizeof state);
        }
        case scard::IOCTL_SMARTCARD_GET_ATTRIBUTE:
            if (in < sizeof word) return Complete(irp, STATUS_INVALID_PARAMETER);
            return GetAttribute(ext, irp, word, out);
        case scard::IOCTL_SMARTCARD_SET_ATTRIBUTE:
            // The input is the four-byte id and then the value, so a value may have up to 64 bytes
            // and an input of just 4 empties the attribute. The length is tested first because in
            // - 4 would wrap below that.
            if (in < sizeof word || word != kKvScardUserAttribute || in - 4 > sizeof ext->attribute)
                return Complete(irp, STATUS_NOT_SUPPORTED);
            ext->attributeLength = in - 4;
            if (ext->attributeLength > 0) std::memcpy(ext->attribute, buffer + 4, ext->attributeLength);
            return Complete(irp, STATUS_SUCCESS);
        case scard::IOCTL_SMARTCARD_POWER:
            if (!ext->present) return Complete(irp, kStatusNoMedia);
            if (word == scard::SCARD_POWER_DOWN) {
                ++ext->counts.powerDowns;
                ext->state = scard::SCARD_PRESENT;
                ext->protocol = 0;
                return Complete(irp, STATUS_SUCCESS);
            }
            // Counted before the refusals below, so power-ups that end as busy or in a timeout
            // show in the counts too. A value other than power-down and warm reset counts as a
            // cold reset.
            ++(word == scard::SCARD_WARM_RESET ? ext->counts.warmResets : ext->counts.coldResets);
            if (ext->busyPowers > 0) {
                --ext->busyPowers;
                return Complete(irp, STATUS_DEVICE_BUSY);
            }
            // A card put in without an answer to reset stays silent; its state is left as it was.
            if (ext->atrLength == 0) return Complete(irp, STATUS_IO_TIMEOUT);
            // A reset also undoes an earlier choice of protocol, so one has to be set again before
            // the next transmit.
            ext->state = scard::SCARD_NEGOTIABLE;
            ext->protocol = 0;
            return CompleteWithBytes(irp, out, ext->atr, ext->atrLength);
        case scard::IOCTL_SMARTCARD_SET_PROTOCOL: {
            if (!ext->present) return Complete(irp, kStatusNoMedia);
            if (ext->state < scard::SCARD_NEGOTIABLE) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            // T=1 wins when both are offered: a mask of 3 gives 2, a mask of 1 gives 1, and a mask
            // of 4 gives 0, which is refused.
            ULONG chosen = (word & kProtocolT1) != 0 ? kProtocolT1 : word & kProtocolT0;
            if (chosen == 0) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            ext->protocol = chosen;
            ext->state = scard::SCARD_SPECIFIC;
            return CompleteWithBytes(irp, out, &chosen, sizeof chosen);
        }
        case scard::IOCTL_SMARTCARD_TRANSMIT: {
            if (!ext->present) return Complete(irp, kStatusNoMedia);
            if (ext->state != scard::SCARD_SPECIFIC) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            if (in < 8) return Complete(irp, STATUS_INVALID_PARAMETER);
            ULONG command = in - 8;
            // The first 8 bytes are a header and the rest is the command. With 13 bytes in, the
            // command has 5 and the answer needs 15: the status bytes go to offsets 13 and 14.
            // Testing in against 8 first keeps the subtraction above from wrapping.
            if (out < 8 + command + 2) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            ++ext->counts.transmits;
            // In place: the header stays, the command stays, the status words follow it.
            buffer[8 + command] = 0x90;
            buffer[8 + command + 1] = 0x00;
            return Complete(irp, STATUS_SUCCESS, 8 + command + 2);
        }
        case scard::IOCTL_SMARTCARD_IS_PRESENT:
        case scard::IOCTL_SMARTCARD_IS_ABSENT:
            return Track(ext, irp, stack->Parameters.DeviceIoControl.IoControlCode == scard::IOCTL_SMARTCARD_IS_PRESENT);
        case scard::IOCTL_SMARTCARD_EJECT:
            ++ext->counts.ejects;
            // Must come before SettleTracking, which compares present with what the request waits
            // for.
            ext->present = false;
            SettleTracking(ext, false, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        case scard::IOCTL_SMARTCARD_SWALLOW:
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_INSERT:
            if (in > kMaxAtr) return Complete(irp, STATUS_INVALID_PARAMETER);
            if (in > 0) std::memcpy(ext->atr, buffer, in);
            ext->atrLength = in;
            ext->state = scard::SCARD_PRESENT;
            ext->protocol = 0;
            // Set after the answer to reset and the state are in place, so a waiting request is
            // not told of a card that is only half set up.
            ext->present = true;
            SettleTracking(ext, false, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_SWAP:
            if (in > kMaxAtr) return Complete(irp, STATUS_INVALID_PARAMETER);
            ext->present = false;
            // Answers a wait for absence while present is false; after the lines below that moment
            // is over and such a request would go on waiting.
            SettleTracking(ext, false, STATUS_SUCCESS);
            if (in > 0) std::memcpy(ext->atr, buffer, in);
            ext->atrLength = in;
            ext->state = scard::SCARD_PRESENT;
            ext->protocol = 0;
            ext->present = true;
            // A presence wait that came in while the old card was out waits for this one.
            SettleTracking(ext, false, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_SWAP_UNSEEN:
            if (in > kMaxAtr) return Complete(irp, STATUS_INVALID_PARAMETER);
            if (in > 0) std::memcpy(ext->atr, buffer, in);
            ext->atrLength = in;
            // With present untouched and no call to SettleTracking, the change shows only in the
            // card having lost its power and protocol: a transmit now fails with
            // STATUS_INVALID_DEVICE_STATE.
            ext->state = scard::SCARD_PRESENT;
            ext->protocol = 0;
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_BUSY_POWERS:
            ext->busyPowers = word;
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_REMOVE:
            ext->present = false;
            ext->state = scard::SCARD_ABSENT;
            ext->protocol = 0;
            SettleTracking(ext, false, STATUS_SUCCESS);
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_KVSCARD_REVERSE:
            // The answer is as long as the input and is built in the same buffer.
            if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            // Swaps pairs from both ends inwards; with 5 bytes there are 2 swaps and the middle
            // one stays.
            for (ULONG i = 0; i < in / 2; ++i) {
                UCHAR c = buffer[i];
                buffer[i] = buffer[in - 1 - i];
                buffer[in - 1 - i] = c;
            }
            return Complete(irp, STATUS_SUCCESS, in);
        case IOCTL_KVSCARD_COUNTS:
            return CompleteWithBytes(irp, out, &ext->counts, sizeof ext->counts);
        case IOCTL_KVSCARD_TAKE_TIME: {
            LARGE_INTEGER interval;
            // Milliseconds turned into units of 100 ns, negative for a time from now: 250 gives
            // -2500000. Larger values are cut to 30000.
            interval.QuadPart = -static_cast<LONGLONG>(word < 30000 ? word : 30000) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            return Complete(irp, STATUS_SUCCESS);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp) {
    // The tracking request of the file that closes ends with it.
    CardDevice* ext = Ext(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    PIRP held = ext->tracking;
    // The owner is looked up under the lock, because once it is released the held request may be
    // completed by another thread and must not be read.
    bool mine = held != nullptr && IoGetCurrentIrpStackLocation(held)->FileObject == file;
    KeReleaseSpinLock(&ext->lock, irql);
    if (mine) SettleTracking(ext, true, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

// A surprise removal is followed by a remove request, so this may be called twice; started makes
// the second call do nothing. It is cleared first, so that Control turns new requests away before
// the interface is disabled and the waiting request is ended.
void Unpublish(CardDevice* ext) {
    if (!ext->started) return;
    ext->started = false;
    IoSetDeviceInterfaceState(&ext->interfaceLink, FALSE);
    SettleTracking(ext, true, STATUS_DEVICE_REMOVED);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    CardDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below have to be started before this one is used, so the request goes
            // down first, and the interface is enabled only if they succeeded. The request comes
            // back here and still has to be completed.
            NTSTATUS status = test_driver::ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) {
                ext->started = true;
                IoSetDeviceInterfaceState(&ext->interfaceLink, TRUE);
            }
            return Complete(irp, status);
        }
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            Unpublish(ext);
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            Unpublish(ext);
            // Sent down while the lower device is still attached; detaching comes after. The
            // status is kept because the request is no longer ours once passed on.
            NTSTATUS status = test_driver::SucceedAndPassDown(ext->lower, irp);
            test_driver::DetachFunctionDevice(device, ext->lower, &ext->interfaceLink);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return test_driver::SucceedAndPassDown(ext->lower, irp);
        default:
            // A minor function not handled here must go down without being marked as succeeded.
            return test_driver::PassDown(ext->lower, irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) { return test_driver::PassPowerDown(Ext(device)->lower, irp); }

// Called for each device the driver is to serve. The device has no name of its own and is meant to
// be opened through its interface, which stays disabled until Pnp has seen it start.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CardDevice), nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    CardDevice* ext = Ext(device);
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    ext->self = device;
    // InterlockedIncrement returns the new value, so taking 1 off makes the first unit 0, and
    // readers that arrive together get different numbers.
    ext->unit = static_cast<ULONG>(InterlockedIncrement(&g_nextUnit) - 1);
    ext->state = scard::SCARD_ABSENT;
    KeInitializeSpinLock(&ext->lock);
    return test_driver::AttachFunctionDevice(device, pdo, kReaderClass, &ext->interfaceLink, &ext->lower);
}

// One count for the whole driver, shared by its readers, not one for each.
std::atomic<LONG> g_refuseOpens{0};

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
    LONG left = g_refuseOpens.load();
    // Takes one refusal off the count without losing any to opens on other threads; a failed
    // exchange reloads left and tries again. With a count of 2 the first two opens end with left
    // above 0 and are refused, and the third finds 0 and succeeds.
    while (left > 0 && !g_refuseOpens.compare_exchange_weak(left, left - 1)) {
    }
    return Complete(irp, left > 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
}

// The service key's DWORD "RefuseOpens"; 0 when absent.
LONG RefusedOpens(PUNICODE_STRING registryPath) {
    if (registryPath == nullptr) return 0;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, 0x20019 /* KEY_READ */, &attributes))) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RefuseOpens");
    // Leaves room for the value's header and a few bytes of data, enough for a DWORD; a value that
    // does not fit makes the query fail, and that counts as absent.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    // Closed before the result is looked at, so that no return below leaves the key open.
    ZwClose(key);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // A value of another type or size is treated like a missing one, so the copy below takes
    // exactly 4 bytes.
    if (!NT_SUCCESS(status) || info->Type != 4 /* REG_DWORD */ || info->DataLength != 4) return 0;
    LONG value = 0;
    std::memcpy(&value, info->Data, 4);
    return value;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // Read once, before any open can arrive; a change in the registry takes effect when the driver
    // is loaded again.
    g_refuseOpens = RefusedOpens(registryPath);
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = test_driver::Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
