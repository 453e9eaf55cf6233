// The parallel-port reader's driver (stand-in) "kvlpt": a legacy driver that makes
// "\Device\KVRDEV" with the link KVRDEV and admits one open at a time. The open connects the
// parallel port (LPT1 of the port map) and starts the port's thread, which gathers what the port
// brings while a read or the open code waits for it (else the next request takes it) and completes
// the reads: one block framed by its length byte, a partial block after the character waiting
// time, nothing after the read time. A read that comes while the reader owes the answer to a block
// looks for it briefly before it waits, so that a quick answer completes it at once. Control codes: open (byte count 0 ready,
// 1 printer off, 2 reader off), close, the 95/98 block write and read, hardware reset, clock rate.
// Every pending read is cancellable; the port gone fails every request with STATUS_INVALID_HANDLE.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/look_record.h"
#include "platform/base/root.h"
#include "platform/kernel/wdm.h"
#include "platform/serial/parallel_port_line.h"
#include "standins/kvlpt/kvlpt_codes.h"
#include "standins/kvlpt/kvlpt_framing.h"

namespace {

constexpr LONG kStatusWaitMs = 2000;  // how long the open code waits for the port's status lines
constexpr ACCESS_MASK kKeyRead = 0x20019;  // KEY_READ
// How long a read that comes while the reader owes an answer looks for it before it waits.
constexpr auto kAnswerLook = std::chrono::microseconds(50);

struct PendingRead {
    PIRP irp;
    std::uint64_t since;
};

// The one port of the one device; its fields under `mutex` unless said otherwise.
struct Port {
    std::mutex mutex;
    PFILE_OBJECT owner = nullptr;
    platform::lpt::ParallelPortLine line;  // opened and closed by the owner's open and cleanup
    std::deque<PendingRead> reads;
    std::vector<std::uint8_t> received;
    std::uint64_t lastByteMs = 0;
    std::uint32_t cwtMs = kvlpt::kDefaultCwtMs;
    std::uint32_t readTimeMs = kvlpt::kDefaultReadTimeMs;
    int clockLevel = platform::lpt::kClockLevels - 1;
    bool gone = false;
    bool stop = false;
    bool statusKnown = false;
    std::uint8_t status = 0;
    KEVENT statusArrived;
    HANDLE thread = nullptr;
    // The port's thread watches the line only while somebody waits for what it brings (a read, the
    // open code for the status lines); else what the port sends stays on the line until the next
    // request takes it, so that an answer that comes before its read wakes nobody.
    bool threadWatches = false;
    int statusWaiters = 0;
    // When the port's thread ends its present wait by itself: a new read wakes it only when it
    // must start watching or falls due sooner (a read that waits for the reader's answer would
    // else cost a wake-up each).
    std::uint64_t threadWakesAtMs = 0;
    // A block went to the reader and the port has brought nothing since: its answer is due.
    bool answerDue = false;
    // What recent looks for a due answer found.
    platform::LookRecord looks;
};

Port g_port;
PDEVICE_OBJECT g_device = nullptr;
WCHAR g_parametersPath[256];
UNICODE_STRING g_parameters;
UNICODE_STRING g_link;
WCHAR g_linkBuffer[32];

std::uint64_t NowMs() { return platform::GetClock().SteadyMs(); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A read or a 95/98 read code: where its bytes go and how many fit.
void ReadTarget(PIRP irp, std::uint8_t*& buffer, ULONG& length) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    length = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                                 : stack->Parameters.DeviceIoControl.OutputBufferLength;
}

struct Completion {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

// Hands the received bytes to the waiting reads as far as they can be handed now; the requests to
// complete (outside the lock) go to `done`.
void ServeReadsLocked(std::vector<Completion>& done) {
    const std::uint64_t now = NowMs();
    while (!g_port.reads.empty()) {
        PendingRead& front = g_port.reads.front();
        NTSTATUS status = STATUS_SUCCESS;
        std::size_t count = 0;
        if (g_port.gone) {
            status = STATUS_INVALID_HANDLE;
        } else {
            count = kvlpt::ReadyBytes(g_port.received, now >= g_port.lastByteMs + g_port.cwtMs);
            if (count == 0 && !(g_port.received.empty() && now >= front.since + g_port.readTimeMs)) return;
        }
        // Its cancel routine runs: it takes the request off the queue itself.
        if (IoSetCancelRoutine(front.irp, nullptr) == nullptr) return;
        std::uint8_t* buffer = nullptr;
        ULONG length = 0;
        ReadTarget(front.irp, buffer, length);
        if (count > length) {
            status = STATUS_BUFFER_TOO_SMALL;
            count = 0;
        }
        if (count > 0) {
            std::memcpy(buffer, g_port.received.data(), count);
            g_port.received.erase(g_port.received.begin(), g_port.received.begin() + static_cast<std::ptrdiff_t>(count));
        }
        done.push_back({front.irp, status, count});
        g_port.reads.pop_front();
    }
}

void Finish(const std::vector<Completion>& done) {
    for (const Completion& c : done) Complete(c.irp, c.status, c.information);
}

// How long the port's thread may wait before a read falls due; -1 when no read waits.
int NextDueLocked() {
    if (g_port.reads.empty()) return -1;
    const std::uint64_t now = NowMs();
    const std::uint64_t due = g_port.received.empty() ? g_port.reads.front().since + g_port.readTimeMs
                                                      : g_port.lastByteMs + g_port.cwtMs;
    return due <= now ? 0 : static_cast<int>(due - now);
}

// What one message from the port means for the port's state.
void TakeMessageLocked(const std::vector<std::uint8_t>& message) {
    if (message.empty()) return;
    if (message[0] == platform::lpt::kData && message.size() > 1) {
        g_port.received.insert(g_port.received.end(), message.begin() + 1, message.end());
        g_port.lastByteMs = NowMs();
        g_port.answerDue = false;
    } else if (message[0] == platform::lpt::kStatus && message.size() == 2) {
        g_port.status = message[1];
        g_port.statusKnown = true;
        KeSetEvent(&g_port.statusArrived, IO_NO_INCREMENT, FALSE);
    }
}

void PortWentLocked() {
    if (g_port.gone) return;
    g_port.gone = true;
    KeSetEvent(&g_port.statusArrived, IO_NO_INCREMENT, FALSE);
}

// Takes what the port has sent already (every request looks first, so it sees the port as it is).
void TakeWaitingLocked() {
    std::vector<std::uint8_t> message;
    while (!g_port.gone && g_port.line.IsOpen()) {
        const auto got = g_port.line.Take(message);
        if (got == platform::lpt::ParallelPortLine::Got::kGone) PortWentLocked();
        if (got != platform::lpt::ParallelPortLine::Got::kMessage) return;
        TakeMessageLocked(message);
    }
}

void PortThread(PVOID) {
    std::vector<std::uint8_t> message;
    for (;;) {
        int waitMs;
        bool watch;
        {
            std::lock_guard lock(g_port.mutex);
            if (g_port.stop) break;
            waitMs = NextDueLocked();
            if (waitMs < 0 || waitMs > 1000) waitMs = 1000;
            g_port.threadWakesAtMs = NowMs() + static_cast<std::uint64_t>(waitMs);
            watch = g_port.threadWatches = !g_port.reads.empty() || g_port.statusWaiters > 0;
        }
        const auto got = g_port.line.Wait(waitMs, message, watch);
        std::vector<Completion> done;
        {
            std::lock_guard lock(g_port.mutex);
            if (got == platform::lpt::ParallelPortLine::Got::kGone)
                PortWentLocked();
            else if (got == platform::lpt::ParallelPortLine::Got::kMessage)
                TakeMessageLocked(message);
            ServeReadsLocked(done);
        }
        Finish(done);
        // A port that went has nothing more to say; the thread stays until the open ends.
        if (got == platform::lpt::ParallelPortLine::Got::kGone) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000LL * 50;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void StopThread() {
    if (g_port.thread == nullptr) return;
    {
        std::lock_guard lock(g_port.mutex);
        g_port.stop = true;
    }
    g_port.line.Wake();
    PVOID object = nullptr;
    ObReferenceObjectByHandle(g_port.thread, 0, *PsThreadType, KernelMode, &object, nullptr);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(g_port.thread);
    g_port.thread = nullptr;
}

void CancelRead(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard lock(g_port.mutex);
        for (auto it = g_port.reads.begin(); it != g_port.reads.end(); ++it)
            if (it->irp == irp) {
                g_port.reads.erase(it);
                break;
            }
    }
    Complete(irp, STATUS_CANCELLED);
    g_port.line.Wake();
}

// Whether a read should look for the reader's answer before it waits: the reader owes one, and it
// most often comes within microseconds of the block that asked for it. A read that waits for it
// costs the port's thread two wake-ups (to watch the line, then for the answer) and its caller one
// for the completion; one that finds it is answered at once. Not where recent looks found nothing.
bool ShouldLookLocked() {
    if (!g_port.answerDue || !g_port.reads.empty() || g_port.gone || !g_port.received.empty()) return false;
    return g_port.looks.ShouldLook();
}

// Looks for the due answer (or the port's end) for a short while, the lock free between looks.
void LookForAnswer() {
    const bool found = platform::LookBriefly(kAnswerLook, [] {
        std::lock_guard lock(g_port.mutex);
        TakeWaitingLocked();
        return !g_port.received.empty() || g_port.gone || !g_port.line.IsOpen();
    });
    std::lock_guard lock(g_port.mutex);
    g_port.looks.Note(found);
}

NTSTATUS QueueRead(PIRP irp) {
    std::vector<Completion> done;
    bool wake;
    bool look;
    {
        std::lock_guard lock(g_port.mutex);
        TakeWaitingLocked();
        look = ShouldLookLocked();
    }
    if (look) LookForAnswer();
    {
        std::lock_guard lock(g_port.mutex);
        TakeWaitingLocked();
        if (g_port.gone) return Complete(irp, STATUS_INVALID_HANDLE);
        // The open ended meanwhile (its port's thread is gone): nobody would complete the read.
        if (!g_port.line.IsOpen()) return Complete(irp, STATUS_CANCELLED);
        IoSetCancelRoutine(irp, CancelRead);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return Complete(irp, STATUS_CANCELLED);
        IoMarkIrpPending(irp);
        g_port.reads.push_back({irp, NowMs()});
        ServeReadsLocked(done);
        // A read still waiting: the thread watches the line for it, and looks at its deadline.
        const int due = NextDueLocked();
        wake = due >= 0 &&
               (!g_port.threadWatches || NowMs() + static_cast<std::uint64_t>(due) < g_port.threadWakesAtMs);
    }
    Finish(done);
    if (wake) g_port.line.Wake();
    return STATUS_PENDING;
}

// Every waiting read ends (a close code, the end of the open).
void CancelReads(NTSTATUS status) {
    std::vector<Completion> done;
    {
        std::lock_guard lock(g_port.mutex);
        for (auto it = g_port.reads.begin(); it != g_port.reads.end();) {
            if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
                ++it;  // its cancel routine has it
                continue;
            }
            done.push_back({it->irp, status, 0});
            it = g_port.reads.erase(it);
        }
    }
    Finish(done);
}

// A block goes to the reader: what the port brings next is the reader's answer to it (marked
// before the block leaves, so that an answer that comes at once clears the mark).
void NoteAnswerDue() {
    std::lock_guard lock(g_port.mutex);
    g_port.answerDue = true;
}

bool SendToPort(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    // Large writes cross the port in pieces; the reader puts them together by the length byte.
    constexpr std::size_t kPiece = platform::lpt::kMaxMessage - 1;
    do {
        const std::size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
        if (!g_port.line.Send(kind, bytes.first(n))) return false;
        bytes = bytes.subspan(n);
    } while (!bytes.empty());
    return true;
}

std::uint32_t ReadDword(PCWSTR name, std::uint32_t fallback) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &g_parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, kKeyRead, &attributes))) return fallback;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    ZwClose(key);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (!NT_SUCCESS(status) || info->Type != 4 /* REG_DWORD */ || info->DataLength != 4) return fallback;
    std::uint32_t value;
    std::memcpy(&value, info->Data, 4);
    return value;
}

// LPT1's device file: the port map's value, else "<root>/dev/LPT1".
std::string PortPath() {
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, u"\\Registry\\Machine\\SYSTEM\\Kavira\\ParallelPorts");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    std::string path;
    if (NT_SUCCESS(ZwOpenKey(&key, kKeyRead, &attributes))) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, u"LPT1");
        UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2048];
        ULONG length = 0;
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length)) &&
            info->Type == 1 /* REG_SZ */) {
            for (ULONG i = 0; i + 1 < info->DataLength; i += 2) {
                const char16_t c = static_cast<char16_t>(info->Data[i] | info->Data[i + 1] << 8);
                if (c == 0) break;
                path += c < 0x80 ? static_cast<char>(c) : '?';
            }
        }
        ZwClose(key);
    }
    if (path.empty()) return (platform::RootFolder() / "dev" / "LPT1").string();
    return path[0] == '/' ? path : (platform::RootFolder() / path).string();
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard lock(g_port.mutex);
    if (g_port.owner != nullptr) return Complete(irp, STATUS_SHARING_VIOLATION);
    if (!g_port.line.Open(PortPath())) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    g_port.owner = file;
    g_port.gone = g_port.stop = g_port.statusKnown = g_port.threadWatches = g_port.answerDue = false;
    g_port.statusWaiters = 0;
    g_port.received.clear();
    g_port.cwtMs = kvlpt::kDefaultCwtMs;
    g_port.readTimeMs = ReadDword(u"ReadTime", kvlpt::kDefaultReadTimeMs);
    g_port.clockLevel = platform::lpt::kClockLevels - 1;
    KeClearEvent(&g_port.statusArrived);
    const std::uint8_t level = static_cast<std::uint8_t>(g_port.clockLevel);
    g_port.line.Send(platform::lpt::kClock, std::span(&level, 1));
    const NTSTATUS status = PsCreateSystemThread(&g_port.thread, 0, nullptr, nullptr, nullptr, PortThread, nullptr);
    if (!NT_SUCCESS(status)) {
        g_port.line.Close();
        g_port.owner = nullptr;
        return Complete(irp, status);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    bool owner;
    {
        std::lock_guard lock(g_port.mutex);
        owner = g_port.owner == file;
    }
    if (owner) {
        StopThread();
        CancelReads(STATUS_CANCELLED);
        std::lock_guard lock(g_port.mutex);
        g_port.line.Close();
        g_port.owner = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

bool Gone() {
    std::lock_guard lock(g_port.mutex);
    TakeWaitingLocked();
    return g_port.gone;
}

NTSTATUS Read(PDEVICE_OBJECT, PIRP irp) { return QueueRead(irp); }

NTSTATUS Write(PDEVICE_OBJECT, PIRP irp) {
    if (Gone()) return Complete(irp, STATUS_INVALID_HANDLE);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const auto* bytes = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (length == 0) return Complete(irp, STATUS_SUCCESS);
    if (bytes == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    NoteAnswerDue();
    if (!SendToPort(platform::lpt::kData, std::span(bytes, length))) return Complete(irp, STATUS_INVALID_HANDLE);
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS OpenReader(PIRP irp, const std::uint8_t* in) {
    const std::uint16_t cwt = static_cast<std::uint16_t>(in[4] | in[5] << 8);
    {
        std::lock_guard lock(g_port.mutex);
        g_port.cwtMs = cwt == 0 ? kvlpt::kDefaultCwtMs : cwt;
    }
    bool waits = false;
    {
        std::lock_guard lock(g_port.mutex);
        TakeWaitingLocked();
        waits = !g_port.statusKnown && !g_port.gone;
        if (waits) ++g_port.statusWaiters;
    }
    if (waits) g_port.line.Wake();  // the thread watches the line for the status lines
    LARGE_INTEGER bound;
    bound.QuadPart = -10000LL * kStatusWaitMs;
    KeWaitForSingleObject(&g_port.statusArrived, Executive, KernelMode, FALSE, &bound);
    std::lock_guard lock(g_port.mutex);
    if (waits) --g_port.statusWaiters;
    if (g_port.gone) return Complete(irp, STATUS_INVALID_HANDLE);
    ULONG_PTR count = kvlpt::kOpenReady;
    if (!g_port.statusKnown) count = kvlpt::kOpenNoStatus;
    else if (!(g_port.status & platform::lpt::kPrinterOn)) count = kvlpt::kOpenPrinterOff;
    else if (!(g_port.status & platform::lpt::kReaderOn)) count = kvlpt::kOpenReaderOff;
    // The byte count is the answer; the output's bytes say nothing.
    std::memset(irp->AssociatedIrp.SystemBuffer, 0, 8);
    return Complete(irp, STATUS_SUCCESS, count);
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* input = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (Gone()) return Complete(irp, STATUS_INVALID_HANDLE);
    // Each buffer's length first: a short one is refused before a byte of it is read.
    switch (code) {
        case kvlpt::kOpenReader:
            if (in < 8 || out < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            return OpenReader(irp, input);
        case kvlpt::kCloseReader:
            if (in < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            CancelReads(STATUS_CANCELLED);
            return Complete(irp, STATUS_SUCCESS);
        case kvlpt::kWriteBlock: {
            const std::size_t block = kvlpt::BlockInWriteInput(std::span(input, input != nullptr ? in : 0));
            if (block == 0) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            NoteAnswerDue();
            if (!SendToPort(platform::lpt::kData, std::span(input, block))) return Complete(irp, STATUS_INVALID_HANDLE);
            return Complete(irp, STATUS_SUCCESS);
        }
        case kvlpt::kReadBlock:
            if (out < kvlpt::kReadBlockSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            return QueueRead(irp);
        case kvlpt::kHardwareReset: {
            if (in < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::lock_guard lock(g_port.mutex);
            g_port.received.clear();
            return Complete(irp, g_port.line.Send(platform::lpt::kReset) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
        }
        case kvlpt::kClockRate: {
            if (in < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::uint32_t raise;
            std::memcpy(&raise, input, 4);
            std::lock_guard lock(g_port.mutex);
            const int level = g_port.clockLevel + (raise != 0 ? 1 : -1);
            if (level < 0 || level >= platform::lpt::kClockLevels)
                return Complete(irp, static_cast<NTSTATUS>(kvlpt::kClockRateLimit));
            g_port.clockLevel = level;
            const std::uint8_t byte = static_cast<std::uint8_t>(level);
            return Complete(irp, g_port.line.Send(platform::lpt::kClock, std::span(&byte, 1)) ? STATUS_SUCCESS
                                                                                             : STATUS_INVALID_HANDLE);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void Unload(PDRIVER_OBJECT) {
    if (g_device == nullptr) return;
    IoDeleteSymbolicLink(&g_link);
    IoDeleteDevice(g_device);
    g_device = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    g_parameters.Buffer = g_parametersPath;
    g_parameters.Length = 0;
    g_parameters.MaximumLength = sizeof g_parametersPath;
    if (registryPath != nullptr) RtlAppendUnicodeStringToString(&g_parameters, registryPath);
    RtlAppendUnicodeToString(&g_parameters, u"\\Parameters");
    KeInitializeEvent(&g_port.statusArrived, NotificationEvent, FALSE);
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = Close;
    driver->MajorFunction[IRP_MJ_READ] = Read;
    driver->MajorFunction[IRP_MJ_WRITE] = Write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = Unload;
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, u"\\Device\\KVRDEV");
    NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, TRUE, &g_device);
    if (!NT_SUCCESS(status)) return status;
    g_link.Buffer = g_linkBuffer;
    g_link.Length = 0;
    g_link.MaximumLength = sizeof g_linkBuffer;
    RtlAppendUnicodeToString(&g_link, u"\\DosDevices\\KVRDEV");
    status = IoCreateSymbolicLink(&g_link, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_device);
        g_device = nullptr;
        return status;
    }
    g_device->Flags |= DO_BUFFERED_IO;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
