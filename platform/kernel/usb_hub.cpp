/*
 * Serves the USB requests of function drivers: URBs that arrive as IRPs on a device's physical
 * device object are turned into control, bulk and interrupt transfers on a backend, and the
 * answers complete the IRPs. A request goes from DispatchInternal through HandleUrb to Submit, and
 * ends in Finish, whether by answer, timeout, cancel, abort or unplug; requests answered on the
 * spot go through CompleteNow. The hub's lock guards the set of ports, and a port's lock guards
 * its pipes, faults and transfers in flight. Where both are needed, the hub's is taken first.
 */
#include "platform/kernel/usb_hub.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/bus_pdo.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb.h"

namespace kernel {

using usb::FaultAction;
using usb::RequestKind;
using usb::TransferResult;
using usb::TransferStatus;

namespace {

// True while this thread is inside the backend's Control or Transfer call. Being per thread, it
// marks an answer given within the call and not one from another thread meanwhile.
thread_local bool t_inSubmit = false;

// An endpoint of the selected configuration, found by its handle in Port::pipes. Once halted it
// refuses transfers until a pipe reset, a clear-feature request, a port reset or a new
// configuration.
struct Pipe {
    UCHAR endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    USHORT maxPacket = 64;
    UCHAR interval = 0;
    bool halted = false;
};

}  // namespace

struct Transfer;

// One stay of a device on a port. The hub owns it in ports_ and, after an unplug, in retired_
// until the PnP removal is done, because the device object holds a bare pointer to it.
struct UsbHub::Port : std::enable_shared_from_this<UsbHub::Port> {
    UsbHub* hub = nullptr;
    std::uint32_t number = 0;
    // Shared, since Restart passes the same backend on to a new Port.
    std::shared_ptr<usb::UsbDeviceBackend> backend;
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* node = nullptr;
    std::string pdoName;
    std::string hardwareId;
    // Guards the state below and the holder and cancelWanted of the port's transfers. Finish takes
    // it, so don't call Finish with it held.
    std::mutex mutex;
    // Goes from true to false once and does not come back. A replugged or restarted device gets a
    // new Port.
    bool connected = true;
    bool enabled = true;
    UCHAR configuration = 0;
    std::map<std::uintptr_t, Pipe> pipes;
    // Counts up through configuration changes (0x100, 0x101, ...), so a handle from an old
    // configuration can't name a new pipe.
    std::uintptr_t nextPipe = 0x100;
    // The owning references to pending transfers. The control timer and the backend's callback
    // hold weak ones.
    std::vector<std::shared_ptr<Transfer>> inFlight;
    // The script as given, with running copies of its two counters that TakeFault counts down.
    struct FaultState {
        usb::Fault fault;
        std::uint32_t skip;
        std::uint32_t count;
    };
    std::vector<FaultState> faults;
};

// Ties an IRP and its URB to one request on the device. It keeps the port alive, and the loop
// between the two is broken when Finish takes it out of inFlight.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::shared_ptr<UsbHub::Port> port;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    UCHAR endpoint = 0;  // 0: the default pipe
    bool in = false;
    bool control = false;
    // The pipe's handle, or 0 for the default pipe, which is not marked halted after a stall.
    std::uintptr_t pipe = 0;
    usb::TransferId id = 0;
    // Who holds the transfer, under the port's lock: the stack alone (a scripted silence), the
    // backend's call that takes it is running, or the device has it.
    enum class Holder { Stack, Handing, Device } holder = Holder::Stack;
    bool cancelWanted = false;  // a cancel came while the backend's call ran
    // Answer, timeout, cancel and unplug may race. Whoever turns this to true completes the IRP,
    // and the others leave it alone.
    std::atomic<bool> finished{false};
    // Set for control transfers. Bulk and interrupt transfers wait without limit.
    std::chrono::steady_clock::time_point deadline{};
};

namespace {

// The one thread that times out unanswered control transfers.
class ControlTimer {
public:
    static ControlTimer& Instance() {
        // Not destroyed, because the detached thread uses it until the process ends.
        static ControlTimer* timer = new ControlTimer();
        return *timer;
    }
    void Add(std::shared_ptr<Transfer> transfer);

private:
    ControlTimer() {
        std::thread([this] { Run(); }).detach();  // lives for the process; holds no kernel object
    }
    void Run();
    std::mutex mutex_;
    std::condition_variable changed_;
    // Weak, so a finished transfer is not kept alive until its deadline.
    std::vector<std::weak_ptr<Transfer>> transfers_;
};

// Counted over the whole process, which also makes the ids unique on each port.
usb::TransferId NextTransferId() {
    static std::atomic<usb::TransferId> next{1};
    return next.fetch_add(1);
}

// Gives null when there is neither a buffer nor an MDL. Callers check for that before they copy.
void* TransferBufferOf(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr) return buffer;
    return mdl != nullptr ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
}

// Attach stored the Port pointer in the device extension, which is just large enough for it.
UsbHub::Port* PortOf(PDEVICE_OBJECT pdo) { return *static_cast<UsbHub::Port**>(pdo->DeviceExtension); }

// Ends a transfer once: its URB and IRP get the outcome; later calls (a late answer after an abort)
// change nothing.
void Finish(const std::shared_ptr<Transfer>& transfer, NTSTATUS status, USBD_STATUS usbd,
            const std::vector<std::uint8_t>* data, std::uint32_t outLength) {
    // exchange returns the old value, so a second caller leaves before it touches an IRP that may
    // already be gone.
    if (transfer->finished.exchange(true)) return;
    auto& port = *transfer->port;
    {
        std::lock_guard lock(port.mutex);
        // Leaves the list before the IRP completes, so a driver that reacts to the completion no
        // longer finds it in flight. An answer deferred by Submit was removed earlier, and this
        // then does nothing.
        port.inFlight.erase(std::remove(port.inFlight.begin(), port.inFlight.end(), transfer), port.inFlight.end());
        if (usbd == USBD_STATUS_STALL_PID && transfer->pipe != 0) {
            // Looked up again, since a new configuration may have removed the pipe meanwhile.
            auto pipe = port.pipes.find(transfer->pipe);
            if (pipe != port.pipes.end()) pipe->second.halted = true;
        }
    }
    PIRP irp = transfer->irp;
    PURB urb = transfer->urb;
    // From here a cancel no longer calls CancelTransfer. One that is already running finds no
    // transfer for this IRP and returns.
    IoSetCancelRoutine(irp, nullptr);
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            auto& t = urb->UrbBulkOrInterruptTransfer;
            if (transfer->in && data != nullptr) {
                // Cut to the driver's buffer: with room for 8, an answer of 18 bytes copies 8 and
                // reports 8, while 18 bytes into room for 64 report 18.
                std::size_t bytes = std::min<std::size_t>(data->size(), t.TransferBufferLength);
                void* target = TransferBufferOf(t.TransferBuffer, t.TransferBufferMDL);
                if (target != nullptr && bytes > 0) std::memcpy(target, data->data(), bytes);
                t.TransferBufferLength = NT_SUCCESS(status) ? static_cast<ULONG>(bytes) : 0;
            } else {
                // Failed transfers also come here, because they bring no data, and report 0. A
                // successful OUT reports what the device took, at most the length asked for: 40 of
                // 64 gives 40.
                t.TransferBufferLength = NT_SUCCESS(status) ? std::min(outLength, t.TransferBufferLength) : 0;
            }
        } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_CLASS_DEVICE ||
                   function == URB_FUNCTION_CLASS_INTERFACE || function == URB_FUNCTION_CLASS_ENDPOINT ||
                   function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                   function == URB_FUNCTION_VENDOR_ENDPOINT) {
            // Descriptor and class/vendor requests share the transfer buffer fields' places.
            auto& t = urb->UrbControlVendorClassRequest;
            if (transfer->in && data != nullptr) {
                std::size_t bytes = std::min<std::size_t>(data->size(), t.TransferBufferLength);
                void* target = TransferBufferOf(t.TransferBuffer, t.TransferBufferMDL);
                if (target != nullptr && bytes > 0) std::memcpy(target, data->data(), bytes);
                t.TransferBufferLength = NT_SUCCESS(status) ? static_cast<ULONG>(bytes) : 0;
            } else if (!NT_SUCCESS(status)) {
                // A successful OUT request keeps the length asked for; the count the device gave
                // is not used here.
                t.TransferBufferLength = 0;
            }
        }
    }
    irp->IoStatus.Status = status;
    // The length moved is reported in the URB, so Information stays 0.
    irp->IoStatus.Information = 0;
    // Must come last: once the IRP is completed, it and the URB belong to the driver again.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// Stall and error give the same NTSTATUS, so a driver has to read the URB's status to tell a
// halted pipe from a device that failed.
void FinishWith(const std::shared_ptr<Transfer>& transfer, const TransferResult& result) {
    switch (result.status) {
        case TransferStatus::Success:
            Finish(transfer, STATUS_SUCCESS, USBD_STATUS_SUCCESS, &result.data, result.length);
            break;
        case TransferStatus::Stall:
            Finish(transfer, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, nullptr, 0);
            break;
        default:
            Finish(transfer, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, nullptr, 0);
            break;
    }
}

void ControlTimer::Add(std::shared_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    transfers_.push_back(transfer);
    // Wakes Run to work out its wait again. Otherwise a new deadline could pass unseen while it
    // sleeps towards a later one.
    changed_.notify_all();
}

// Each round drops finished transfers, collects the expired ones and finds the nearest deadline
// among the rest.
void ControlTimer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // Upper bound for the wait when nothing is pending. Add wakes the thread sooner.
        auto next = now + std::chrono::hours(1);
        // Strong references, so the transfers live on while they are ended outside the lock.
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto transfer = it->lock();
            if (!transfer || transfer->finished) {
                it = transfers_.erase(it);
            } else if (transfer->deadline <= now) {
                expired.push_back(transfer);
                it = transfers_.erase(it);
            } else {
                next = std::min(next, transfer->deadline);
                ++it;
            }
        }
        if (!expired.empty()) {
            // Finishing completes IRPs, and a driver may submit its next control request from
            // there. That calls Add, which needs this mutex.
            lock.unlock();
            for (auto& t : expired) {
                // The device forgets it too: a late answer would end the next control transfer.
                t->port->backend->Cancel(t->id);
                Finish(t, STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT, nullptr, 0);
            }
            lock.lock();
            // Scan again instead of waiting: transfers may have been added while the lock was
            // free, and the deadline found before may be out of date.
            continue;
        }
        changed_.wait_until(lock, next);
    }
}

// Takes back the transfers of an endpoint (all of them with `all`) with that outcome.
void TakeBack(UsbHub::Port& port, bool all, UCHAR endpoint, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<std::shared_ptr<Transfer>> victims;
    {
        std::lock_guard lock(port.mutex);
        for (auto& t : port.inFlight)
            if (all || (!t->control && t->endpoint == endpoint)) victims.push_back(t);
    }
    for (auto& t : victims) Finish(t, status, usbd, nullptr, 0);
}

// A cancelled transfer the device holds ends only once the device has forgotten it: a transfer the
// stack ended while the device kept it would take the device's next answer with it. When the device
// is answering it just then, that answer ends it.
void CancelOnDevice(const std::shared_ptr<Transfer>& transfer) {
    // On false the answer is on its way and completes the IRP, so nothing more is done here.
    if (transfer->port->backend->Cancel(transfer->id))
        Finish(transfer, STATUS_CANCELLED, USBD_STATUS_CANCELED, nullptr, 0);
}

void CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the system's cancel spin lock held and must release it.
    // That comes first, before the port's lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbHub::Port* port = PortOf(device);
    std::shared_ptr<Transfer> victim;
    Transfer::Holder holder = Transfer::Holder::Stack;
    {
        std::lock_guard lock(port->mutex);
        for (auto& t : port->inFlight)
            if (t->irp == irp) victim = t;
        // The transfer has finished, or its answer was accepted and waits to be delivered. Either
        // way the IRP is completed elsewhere.
        if (!victim) return;
        // Read under the lock but acted on after it, since ending the transfer takes the lock
        // again.
        holder = victim->holder;
        // The backend's call is still running: the submission asks the device once it has returned.
        if (holder == Transfer::Holder::Handing) victim->cancelWanted = true;
    }
    if (holder == Transfer::Holder::Device) CancelOnDevice(victim);
    else if (holder == Transfer::Holder::Stack) Finish(victim, STATUS_CANCELLED, USBD_STATUS_CANCELED, nullptr, 0);
}

// The fault scripted for the next request of that kind, if any.
FaultAction TakeFault(UsbHub::Port& port, RequestKind kind) {
    std::lock_guard lock(port.mutex);
    for (auto it = port.faults.begin(); it != port.faults.end(); ++it) {
        if (it->fault.kind != kind) continue;
        if (it->skip > 0) {
            --it->skip;
            return FaultAction::None;
        }
        FaultAction action = it->fault.action;
        // InjectFault stores a count of at least 1, so this can't wrap below zero.
        if (--it->count == 0) port.faults.erase(it);
        return action;
    }
    return FaultAction::None;
}

// Ends a request that was not put in flight. Its IRP is not marked pending, so the status returned
// is the final one.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, PURB urb = nullptr, USBD_STATUS usbd = USBD_STATUS_SUCCESS) {
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands a transfer to the backend (or to the scripted fault), marks the IRP pending, and arranges
// that a completion from inside the backend's call finishes on a worker.
NTSTATUS Submit(IoManager& io, const std::shared_ptr<UsbHub::Port>& port, PIRP irp, PURB urb, RequestKind kind,
                std::uintptr_t pipe, UCHAR endpoint, bool in, bool control, const usb::SetupPacket& setup,
                std::vector<std::uint8_t> out, std::uint32_t inLength) {
    auto transfer = std::make_shared<Transfer>();
    transfer->port = port;
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->endpoint = endpoint;
    transfer->in = in;
    transfer->control = control;
    transfer->pipe = pipe;
    transfer->id = NextTransferId();
    // Taken before the IRP is marked pending, so scripted errors and stalls can be returned as
    // final results.
    FaultAction fault = TakeFault(*port, kind);
    if (fault == FaultAction::Error) return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_DEV_NOT_RESPONDING);
    // Halts the pipe as a real stall does in Finish, so the driver has to reset it before the next
    // transfer.
    if (fault == FaultAction::Stall) {
        if (pipe != 0) {
            std::lock_guard lock(port->mutex);
            port->pipes[pipe].halted = true;
        }
        return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_STALL_PID);
    }
    // Must precede whatever could complete the IRP on another thread. From here on each path
    // returns STATUS_PENDING, even when the IRP is already complete.
    IoMarkIrpPending(irp);
    bool cancelled = false;
    {
        std::lock_guard lock(port->mutex);
        if (!port->connected) {
            // Gone meanwhile.
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            if (urb != nullptr) urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_PENDING;
        }
        // Once the transfer is in flight an unplug may complete the IRP on another thread at any
        // time: the cancel routine is set before, and the IRP is not touched here after. (A cancel
        // routine that runs meanwhile finds the transfer once this lock is free.)
        IoSetCancelRoutine(irp, CancelTransfer);
        // The IRP may have been cancelled before it got here. Getting the routine back means
        // nobody else will run it, so this call ends the IRP. Getting null means it is already on
        // its way, so the transfer goes on the list for it to find.
        cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (!cancelled) port->inFlight.push_back(transfer);
        // Set in the same locked step that makes the transfer visible, so a cancel can't mistake
        // it for one the device doesn't know of.
        if (fault != FaultAction::Silence && fault != FaultAction::Unplug) transfer->holder = Transfer::Holder::Handing;
    }
    if (cancelled) {
        Finish(transfer, STATUS_CANCELLED, USBD_STATUS_CANCELED, nullptr, 0);
        return STATUS_PENDING;
    }
    // Comes before the silence case on purpose: a control request with a scripted silence still
    // times out, while a silent bulk request stays until it is taken back.
    if (control) {
        transfer->deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(port->hub->ControlTimeoutMs());
        ControlTimer::Instance().Add(transfer);
    }
    if (fault == FaultAction::Silence) return STATUS_PENDING;
    if (fault == FaultAction::Unplug) {
        std::uint32_t number = port->number;
        UsbHub* hub = port->hub;
        // On a worker, because Unplug ends this very transfer and reports to the PnP manager,
        // while the driver is still inside its submit call.
        io.Workers().Queue([hub, number] { hub->Unplug(number); });
        return STATUS_PENDING;
    }
    // A device may keep the callback for as long as it likes without holding the transfer. After
    // the transfer is gone the callback does nothing.
    std::weak_ptr<Transfer> weak = transfer;
    IoManager* manager = &io;
    usb::TransferDone done = [weak, manager](TransferResult result) {
        auto t = weak.lock();
        if (!t || t->finished) return;
        if (t_inSubmit) {
            // Answered inside the submission: finish after the driver's call has returned. The
            // answer stands from now on: an unplug or a cancel meanwhile no longer takes it back.
            {
                std::lock_guard lock(t->port->mutex);
                auto& inFlight = t->port->inFlight;
                inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), t), inFlight.end());
            }
            auto shared = std::make_shared<TransferResult>(std::move(result));
            // The captured pointer is now what keeps the transfer alive, as it has left inFlight.
            DeferOrQueue(manager->Workers(), [t, shared] { FinishWith(t, *shared); });
            return;
        }
        FinishWith(t, result);
    };
    // Surrounds the backend's call alone, so answers on this thread at other times finish
    // directly.
    t_inSubmit = true;
    if (control)
        port->backend->Control(transfer->id, setup, std::move(out), std::move(done));
    else
        port->backend->Transfer(transfer->id, endpoint, std::move(out), inLength, std::move(done));
    t_inSubmit = false;
    bool cancelWanted;
    {
        std::lock_guard lock(port->mutex);
        // From now on a cancel asks the device itself. The wanted flag is read in the same locked
        // step, so a cancel falls on one side or the other and is not lost.
        transfer->holder = Transfer::Holder::Device;
        cancelWanted = transfer->cancelWanted;
    }
    if (cancelWanted) CancelOnDevice(transfer);
    return STATUS_PENDING;
}

// The interfaces of a select-configuration URB, filled from the configuration descriptor.
NTSTATUS FillConfiguration(UsbHub::Port& port, PURB urb) {
    auto& select = urb->UrbSelectConfiguration;
    auto* config = select.ConfigurationDescriptor;
    const auto* bytes = reinterpret_cast<const UCHAR*>(config);
    std::size_t total = config->wTotalLength;
    // The entries have no count. They end at the URB's length or at an entry whose Length is 0.
    auto* end = reinterpret_cast<UCHAR*>(urb) + urb->UrbHeader.Length;
    auto* info = &select.Interface;
    std::lock_guard lock(port.mutex);
    // The handles of the old configuration become invalid here, even if an interface is not found
    // further on.
    port.pipes.clear();
    while (reinterpret_cast<UCHAR*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end && info->Length != 0) {
        // Find the interface descriptor, then its endpoints.
        std::size_t pos = 0;
        const USB_INTERFACE_DESCRIPTOR* found = nullptr;
        // Two bytes are needed to read a descriptor's length and type, and a length below 2 ends
        // the walk, because 0 would keep it in place forever.
        while (pos + 2 <= total && bytes[pos] >= 2) {
            if (bytes[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && pos + sizeof(USB_INTERFACE_DESCRIPTOR) <= total) {
                auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes + pos);
                if (d->bInterfaceNumber == info->InterfaceNumber && d->bAlternateSetting == info->AlternateSetting) {
                    found = d;
                    // Step past the interface descriptor, so the endpoint scan starts at what
                    // follows it.
                    pos += bytes[pos];
                    break;
                }
            }
            pos += bytes[pos];
        }
        if (found == nullptr) return STATUS_INVALID_PARAMETER;
        info->Class = found->bInterfaceClass;
        info->SubClass = found->bInterfaceSubClass;
        info->Protocol = found->bInterfaceProtocol;
        // A token to hand back, not a pointer. The offset keeps it non-null for interface 0;
        // interface 1 gets 0x11.
        info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<std::uintptr_t>(0x10 + found->bInterfaceNumber));
        ULONG pipes = 0;
        // The next interface descriptor, which may be another alternate setting of the same
        // interface, ends this one's endpoints. Other descriptor types in between are stepped over
        // by their length.
        while (pos + 2 <= total && bytes[pos] >= 2 && bytes[pos + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (bytes[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && pos + sizeof(USB_ENDPOINT_DESCRIPTOR) <= total &&
                pipes < found->bNumEndpoints) {
                // Checks that the caller left room for one more pipe. With 8-byte pointers an
                // entry of Length 48 holds one: a second needs 24 + 24 * 2 = 72 and is refused.
                if (offsetof(USBD_INTERFACE_INFORMATION, Pipes) + sizeof(USBD_PIPE_INFORMATION) * (pipes + 1) >
                    info->Length)
                    return STATUS_INVALID_PARAMETER;
                auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(bytes + pos);
                USBD_PIPE_INFORMATION& p = info->Pipes[pipes];
                p.MaximumPacketSize = e->wMaxPacketSize;
                p.EndpointAddress = e->bEndpointAddress;
                p.Interval = e->bInterval;
                // The low two bits are the type: 2 is bulk, 3 is interrupt.
                p.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & 3);
                std::uintptr_t handle = port.nextPipe++;
                p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
                port.pipes[handle] = {e->bEndpointAddress, p.PipeType, e->wMaxPacketSize, e->bInterval, false};
                ++pipes;
            }
            pos += bytes[pos];
        }
        info->NumberOfPipes = pipes;
        // Moves on by the caller's Length, not by the pipes filled in, since an entry may have
        // been made larger than needed.
        info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
    // Again a token: configuration 1 gives 0x1001.
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<std::uintptr_t>(0x1000 + config->bConfigurationValue));
    // Remembered so that a port reset can select it again.
    port.configuration = config->bConfigurationValue;
    return STATUS_SUCCESS;
}

// A control request the stack answers itself after the device has taken it (set configuration).
struct ConfigureWait {
    KEVENT done;
    TransferResult result;
};

// Sends a control request and blocks until the answer or the timeout. It has no IRP and is not in
// inFlight, so abort and unplug don't end it early. Call it without the port's lock.
TransferResult ControlNow(UsbHub::Port& port, const usb::SetupPacket& setup, std::uint32_t timeoutMs) {
    auto wait = std::make_shared<ConfigureWait>();
    KeInitializeEvent(&wait->done, NotificationEvent, FALSE);
    wait->result.status = TransferStatus::Error;
    const usb::TransferId id = NextTransferId();
    port.backend->Control(id, setup, {}, [wait](TransferResult result) {
        // A set event means an answer was stored or the wait was given up, so a later one is
        // dropped.
        if (KeReadStateEvent(&wait->done)) return;
        wait->result = std::move(result);
        KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 5000 ms becomes -50,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    if (KeWaitForSingleObject(&wait->done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        port.backend->Cancel(id);
        // Marks the wait as over, so the callback ignores an answer that comes now.
        KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
        TransferResult silent;
        silent.status = TransferStatus::Error;
        return silent;
    }
    return wait->result;
}

// Translates a URB into a setup packet or a pipe transfer. Data requests go to Submit and complete
// later. Selecting a configuration and resetting a pipe wait for the device here, so the driver's
// call blocks for up to the control timeout.
NTSTATUS HandleUrb(IoManager& io, const std::shared_ptr<UsbHub::Port>& port, PIRP irp, PURB urb) {
    if (urb == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    usb::SetupPacket setup;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            // The descriptor type goes in the high byte and the index in the low one: string
            // descriptor 2 gives 0x0302. The length is cut to 0xFFFF, as the setup packet has 16
            // bits for it.
            setup = {0x80, usb::kGetDescriptor, static_cast<std::uint16_t>((r.DescriptorType << 8) | r.Index),
                     r.LanguageId, static_cast<std::uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
            return Submit(io, port, irp, urb, RequestKind::Descriptor, 0, 0, true, true, setup, {},
                          r.TransferBufferLength);
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            FaultAction fault = TakeFault(*port, RequestKind::Configure);
            // This request is answered before the call returns, so a scripted silence or unplug is
            // reported as a device that doesn't respond.
            if (fault == FaultAction::Error || fault == FaultAction::Silence || fault == FaultAction::Unplug)
                return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_DEV_NOT_RESPONDING);
            if (fault == FaultAction::Stall) return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_STALL_PID);
            auto* config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
            // The pipes of the old configuration are gone: their transfers end.
            TakeBack(*port, false, 0xFF, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            {
                std::lock_guard lock(port->mutex);
                for (auto& [handle, pipe] : port->pipes) port->backend->Abort(pipe.endpoint);
            }
            // Without a descriptor the value is 0, which returns the device to its un-configured
            // state.
            setup = {0x00, usb::kSetConfiguration, static_cast<std::uint16_t>(config ? config->bConfigurationValue : 0), 0, 0};
            TransferResult result = ControlNow(*port, setup, port->hub->ControlTimeoutMs());
            if (result.status != TransferStatus::Success)
                return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb,
                                   result.status == TransferStatus::Stall ? USBD_STATUS_STALL_PID
                                                                          : USBD_STATUS_DEV_NOT_RESPONDING);
            // Old pipe handles are refused from now on, and configuration 0 keeps a port reset
            // from selecting one again.
            if (config == nullptr) {
                std::lock_guard lock(port->mutex);
                port->pipes.clear();
                port->configuration = 0;
                return CompleteNow(irp, STATUS_SUCCESS, urb);
            }
            // Comes after the device has accepted the configuration, so a refusal leaves the
            // port's pipes as they were.
            NTSTATUS status = FillConfiguration(*port, urb);
            return CompleteNow(irp, status, urb, NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PARAMETER);
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& t = urb->UrbBulkOrInterruptTransfer;
            auto handle = reinterpret_cast<std::uintptr_t>(t.PipeHandle);
            Pipe pipe;
            {
                std::lock_guard lock(port->mutex);
                auto it = port->pipes.find(handle);
                if (it == port->pipes.end())
                    return CompleteNow(irp, STATUS_INVALID_PARAMETER, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
                // Copied, because Submit takes the lock itself and the pipe may go away once it is
                // released.
                pipe = it->second;
            }
            // Refused here without asking the device, until the halt is cleared.
            if (pipe.halted) return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_ENDPOINT_HALTED);
            // The endpoint address decides the direction; the URB's transfer flags are not looked
            // at.
            bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint);
            RequestKind kind = pipe.type == UsbdPipeTypeInterrupt ? RequestKind::InterruptIn
                               : in                               ? RequestKind::BulkIn
                                                                  : RequestKind::BulkOut;
            std::vector<std::uint8_t> out;
            if (!in) {
                void* source = TransferBufferOf(t.TransferBuffer, t.TransferBufferMDL);
                // A missing buffer is accepted for an empty transfer alone.
                if (source == nullptr && t.TransferBufferLength > 0)
                    return CompleteNow(irp, STATUS_INVALID_PARAMETER, urb, USBD_STATUS_INVALID_PARAMETER);
                auto* bytes = static_cast<std::uint8_t*>(source);
                // The bytes are copied before submission, so the device does not read from the
                // driver's buffer later.
                out.assign(bytes, bytes + t.TransferBufferLength);
            }
            return Submit(io, port, irp, urb, kind, handle, pipe.endpoint, in, false, setup, std::move(out),
                          in ? t.TransferBufferLength : 0);
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
            auto handle = reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle);
            UCHAR endpoint = 0;
            {
                std::lock_guard lock(port->mutex);
                auto it = port->pipes.find(handle);
                if (it == port->pipes.end())
                    return CompleteNow(irp, STATUS_INVALID_PARAMETER, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
                endpoint = it->second.endpoint;
            }
            if (function == URB_FUNCTION_ABORT_PIPE) {
                // The device forgets its transfers before their IRPs complete. In the other order
                // a driver could submit a new one at once and lose it to this abort.
                port->backend->Abort(endpoint);
                TakeBack(*port, false, endpoint, STATUS_CANCELLED, USBD_STATUS_CANCELED);
                return CompleteNow(irp, STATUS_SUCCESS, urb);
            }
            FaultAction fault = TakeFault(*port, RequestKind::ResetPipe);
            if (fault == FaultAction::Error || fault == FaultAction::Silence || fault == FaultAction::Unplug)
                return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_DEV_NOT_RESPONDING);
            if (fault == FaultAction::Stall) return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_STALL_PID);
            // Request type 0x02 is a standard host-to-device request to an endpoint, and the index
            // carries the endpoint's address.
            setup = {0x02, usb::kClearFeature, USB_FEATURE_ENDPOINT_STALL, endpoint, 0};
            TransferResult result = ControlNow(*port, setup, port->hub->ControlTimeoutMs());
            if (result.status != TransferStatus::Success)
                return CompleteNow(irp, STATUS_UNSUCCESSFUL, urb, USBD_STATUS_DEV_NOT_RESPONDING);
            {
                std::lock_guard lock(port->mutex);
                // Looked up again because the lock was free during the wait. The halt is lifted
                // only after the device has accepted the request.
                auto it = port->pipes.find(handle);
                if (it != port->pipes.end()) it->second.halted = false;
            }
            return CompleteNow(irp, STATUS_SUCCESS, urb);
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
            auto& f = urb->UrbControlFeatureRequest;
            // The set codes, 0x000D to 0x000F, all lie below the clear codes, so one comparison
            // tells them apart.
            bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
            // 0 is the device, 1 an interface and 2 an endpoint, as in the setup packet: clearing
            // on an endpoint gives 0x0012 - 0x0010 = 2.
            std::uint8_t recipient = static_cast<std::uint8_t>(
                set ? function - URB_FUNCTION_SET_FEATURE_TO_DEVICE : function - URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE);
            setup = {recipient, set ? usb::kSetFeature : usb::kClearFeature, f.FeatureSelector, f.Index, 0};
            if (!set && recipient == 2 && f.FeatureSelector == USB_FEATURE_ENDPOINT_STALL) {
                std::lock_guard lock(port->mutex);
                // This request names an endpoint address and not a pipe handle, so the pipes are
                // searched for it.
                for (auto& [handle, pipe] : port->pipes)
                    if (pipe.endpoint == f.Index) pipe.halted = false;
            }
            return Submit(io, port, irp, urb, RequestKind::Feature, 0, 0, false, true, setup, {}, 0);
        }
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT: {
            auto& r = urb->UrbControlVendorClassRequest;
            bool isClass = function >= URB_FUNCTION_CLASS_DEVICE;
            std::uint8_t recipient = static_cast<std::uint8_t>(
                isClass ? function - URB_FUNCTION_CLASS_DEVICE : function - URB_FUNCTION_VENDOR_DEVICE);
            bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            // Direction, type and recipient make up one byte: a class request to an interface with
            // data coming in is 0x80 | 0x20 | 1 = 0xA1, a vendor request to the device going out
            // is 0x40.
            setup = {static_cast<std::uint8_t>((in ? 0x80 : 0) | (isClass ? 0x20 : 0x40) | recipient |
                                               r.RequestTypeReservedBits),
                     r.Request, r.Value, r.Index, static_cast<std::uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
            std::vector<std::uint8_t> out;
            if (!in && r.TransferBufferLength > 0) {
                auto* source = static_cast<std::uint8_t*>(TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL));
                if (source == nullptr)
                    return CompleteNow(irp, STATUS_INVALID_PARAMETER, urb, USBD_STATUS_INVALID_PARAMETER);
                out.assign(source, source + r.TransferBufferLength);
            }
            return Submit(io, port, irp, urb, RequestKind::ClassVendor, 0, 0, in, true, setup, std::move(out),
                          in ? r.TransferBufferLength : 0);
        }
        default:
            return CompleteNow(irp, STATUS_INVALID_PARAMETER, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

UsbHub* g_hub = nullptr;

}  // namespace

// One internal driver serves the device objects of the ports. Requests that need no USB knowledge
// go to the handlers shared by bus drivers.
UsbHub::UsbHub(IoManager& io) : io_(io) {
    driver_ = io.CreateInternalDriver("usbhub");
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = DispatchBusPdoPower;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchBusPdoOther;
    g_hub = this;
}

UsbHub::~UsbHub() {
    if (g_hub == this) g_hub = nullptr;
}

// Reads the device descriptor first, so a device that doesn't answer takes no port number. Returns
// the port number, or 0 on failure; ports start at 1. It blocks for up to the control timeout.
std::uint32_t UsbHub::Plug(std::shared_ptr<usb::UsbDeviceBackend> device) {
    auto port = std::make_shared<Port>();
    port->hub = this;
    port->backend = std::move(device);
    TransferResult descriptor =
        ControlNow(*port, {0x80, usb::kGetDescriptor, static_cast<std::uint16_t>(USB_DEVICE_DESCRIPTOR_TYPE << 8), 0, 18},
                   controlTimeoutMs_);
    // The size is checked too, because a successful answer may be short and the copy below reads
    // the full 18 bytes.
    if (descriptor.status != TransferStatus::Success || descriptor.data.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        io_.Log("USB device without a readable device descriptor: not plugged");
        return 0;
    }
    USB_DEVICE_DESCRIPTOR d;
    std::memcpy(&d, descriptor.data.data(), sizeof d);
    {
        std::lock_guard lock(mutex_);
        // Takes the lowest free number: with ports 1 and 3 in use the new device gets 2. USB
        // addresses end at 127.
        std::uint32_t number = 1;
        while (ports_.count(number) != 0) ++number;
        if (number > 127) return 0;
        port->number = number;
        // Entered before Attach, so the number stays reserved while the lock is free.
        ports_[number] = port;
    }
    char id[64];
    // Four upper-case hex digits each: vendor 0x1234 and product 0x00AB give
    // USB\VID_1234&PID_00AB.
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
    if (!Attach(port, id)) {
        std::lock_guard lock(mutex_);
        ports_.erase(port->number);
        return 0;
    }
    return port->number;
}

// Creates the device object for a port and reports it to the PnP manager. On false nothing was
// reported, and the caller takes the port out of ports_ again.
bool UsbHub::Attach(const std::shared_ptr<Port>& port, const std::string& hardwareId) {
    char name[64];
    // Counts over all plugs, because the device object of an earlier stay may still exist and
    // names must not clash.
    static std::atomic<std::uint32_t> pdoCounter{0};
    std::snprintf(name, sizeof name, "\\Device\\USBPDO-%u", pdoCounter.fetch_add(1));
    std::u16string wide = ToWide(name);
    // Lengths are in bytes, two for each UTF-16 unit. The string points into wide, which must
    // outlive the create call.
    UNICODE_STRING unicode{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(io_.CreateDevice(driver_, sizeof(Port*), &unicode, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo)))
        return false;
    *static_cast<Port**>(pdo->DeviceExtension) = port.get();
    pdo->Flags = (pdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    port->pdo = pdo;
    port->pdoName = name;
    port->hardwareId = hardwareId;
    // Built from the port number, so a device that returns to the same port has the same instance
    // name.
    std::string instance = hardwareId + "\\" + std::to_string(port->number);
    io_.Log("USB device " + instance + " plugged on port " + std::to_string(port->number));
    // Comes after the extension and the port's fields are filled, since requests sent to the
    // device find the port through them.
    port->node = io_.Pnp().Arrive(pdo, hardwareId, instance);
    return true;
}

// Clearing connected first closes the gap with Submit, which checks it under the same lock: a
// transfer is either refused there or already listed for TakeBack to end.
void UsbHub::Detach(const std::shared_ptr<Port>& port) {
    {
        std::lock_guard lock(port->mutex);
        port->connected = false;
        port->enabled = false;
    }
    // The PnP manager hears of it before the transfers in flight fail, so that a waiter for PnP
    // quiet sees the removal through.
    io_.Pnp().Depart(port->node);
    TakeBack(*port, true, 0, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
}

// Takes the devices off their ports and brings them back under the same numbers, as if the hub had
// been restarted. Returns how many were attached again.
std::uint32_t UsbHub::Restart() {
    std::vector<std::shared_ptr<Port>> old;
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, port] : ports_) {
            old.push_back(port);
            // Keeps the old record alive, because its device object points to it until the removal
            // is done.
            retired_.push_back(port);
        }
        ports_.clear();
    }
    for (auto& port : old) {
        Detach(port);
        // ResetPort and not Unplugged, since the same backend is used again below.
        port->backend->ResetPort();
    }
    // Each device's removal has reached its driver before it comes back, so it is known under the
    // same names again.
    io_.Pnp().WaitIdle();
    std::uint32_t restarted = 0;
    for (auto& port : old) {
        // A new record is needed because the old one stays disconnected. The hardware id is
        // carried over, so the descriptor isn't read again.
        auto fresh = std::make_shared<Port>();
        fresh->hub = this;
        fresh->backend = port->backend;
        fresh->number = port->number;
        {
            std::lock_guard lock(mutex_);
            ports_[fresh->number] = fresh;
        }
        if (Attach(fresh, port->hardwareId)) {
            ++restarted;
        } else {
            std::lock_guard lock(mutex_);
            ports_.erase(fresh->number);
        }
    }
    io_.Log("USB root hub restarted: " + std::to_string(restarted) + " devices");
    return restarted;
}

// Returns false when the port is empty. Taking the port out under the lock means that of two calls
// at once, one does the work and the other finds nothing.
bool UsbHub::Unplug(std::uint32_t number) {
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(number);
        if (it == ports_.end()) return false;
        port = it->second;
        ports_.erase(it);
        retired_.push_back(port);
    }
    Detach(port);
    // Told last, when the transfers it held have already been ended.
    port->backend->Unplugged();
    io_.Log("USB device on port " + std::to_string(number) + " unplugged");
    return true;
}

void UsbHub::UnplugAll() {
    std::vector<std::uint32_t> numbers;
    {
        std::lock_guard lock(mutex_);
        // Numbers are collected first, because Unplug takes the same lock and erases from the map
        // being walked.
        for (auto& [number, port] : ports_) numbers.push_back(number);
    }
    for (auto number : numbers) Unplug(number);
}

// Drops the hub's reference to an unplugged port. Transfers that still point to it keep it alive
// until they go.
void UsbHub::Retire(Port* port) {
    std::lock_guard lock(mutex_);
    std::erase_if(retired_, [port](const std::shared_ptr<Port>& p) { return p.get() == port; });
}

// Adds a script behind those already there. The action None removes the scripts of that kind
// instead. Returns false for an unknown port.
bool UsbHub::InjectFault(std::uint32_t number, const usb::Fault& fault) {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(number);
    if (it == ports_.end()) return false;
    std::lock_guard portLock(it->second->mutex);
    if (fault.action == FaultAction::None) {
        std::erase_if(it->second->faults, [&](const Port::FaultState& f) { return f.fault.kind == fault.kind; });
        return true;
    }
    // A count of 0 is raised to 1, which TakeFault relies on when it counts down.
    it->second->faults.push_back({fault, fault.skip, std::max<std::uint32_t>(fault.count, 1)});
    return true;
}

// Gives 0 for an unknown port too. An answer that waits to be delivered by a worker no longer
// counts.
std::size_t UsbHub::TransfersInFlight(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(number);
    if (it == ports_.end()) return 0;
    std::lock_guard portLock(it->second->mutex);
    return it->second->inFlight.size();
}

NTSTATUS UsbHub::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    Port* raw = PortOf(device);
    // Holds the port for the length of this call, even if a removal retires it meanwhile.
    std::shared_ptr<Port> port = raw->shared_from_this();
    IoManager& io = raw->hub->io_;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard lock(port->mutex);
        if (!port->connected) {
            PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            // Argument1 is a URB for this code alone; a port status request has a ULONG there.
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr)
                urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
        }
    }
    if (irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED && !port->connected) {
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return HandleUrb(io, port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
            if (status == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
            std::lock_guard lock(port->mutex);
            *status = (port->connected ? USBD_PORT_CONNECTED : 0) | (port->enabled ? USBD_PORT_ENABLED : 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
        }
            // Outside the block above, so the port's lock is free before the driver's completion
            // code runs.
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case IOCTL_INTERNAL_USB_RESET_PORT: {
            FaultAction fault = TakeFault(*port, RequestKind::PortReset);
            if (fault != FaultAction::None && fault != FaultAction::Unplug) return CompleteNow(irp, STATUS_UNSUCCESSFUL);
            // IRPs end before the device is reset, so an answer that comes during the reset finds
            // its transfer finished.
            TakeBack(*port, true, 0, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            port->backend->ResetPort();
            UCHAR configuration;
            {
                std::lock_guard lock(port->mutex);
                port->enabled = true;
                // The pipes themselves stay, so a driver can go on using its handles after the
                // reset.
                for (auto& [handle, pipe] : port->pipes) pipe.halted = false;
                // Copied out, because ControlNow blocks and must not be called with the lock held.
                configuration = port->configuration;
            }
            // The stack restores the configuration the device had, as a hub driver does after a reset.
            if (configuration != 0)
                ControlNow(*port, {0x00, usb::kSetConfiguration, configuration, 0, 0}, port->hub->ControlTimeoutMs());
            return CompleteNow(irp, STATUS_SUCCESS);
        }
        default:
            return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS UsbHub::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Port* port = PortOf(device);
    // Minor codes not handled below go back with the status they came with. This is the bottom of
    // the device stack, so the IRP is completed here and not passed on.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // The size is checked before writing, so a smaller structure is not written past its
            // end.
            if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 0;
            caps->UniqueID = 0;
            SetBusPdoPowerStates(caps);
            caps->Address = port->number;
            caps->UINumber = port->number;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            status = STATUS_SUCCESS;
            break;
        // Two cases: for an unplugged device the device object is deleted, while for one still on
        // its port it stays, so that a driver can be started on it again.
        case IRP_MN_REMOVE_DEVICE: {
            status = STATUS_SUCCESS;
            bool gone;
            {
                std::lock_guard lock(port->mutex);
                gone = !port->connected;
            }
            TakeBack(*port, true, 0, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
            if (gone) {
                // This path returns early, so it completes the IRP itself, and does so before the
                // device object is deleted.
                irp->IoStatus.Status = status;
                IofCompleteRequest(irp, IO_NO_INCREMENT);
                // The physical device object goes with its device; the port record with its last transfer.
                port->pdo = nullptr;
                IoDeleteDevice(device);
                // Comes last, as it may free the port; neither port nor device may be used after
                // it.
                port->hub->Retire(port);
                return status;
            }
            break;
        }
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace kernel
