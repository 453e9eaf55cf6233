#include "rdrlink32/lines/ct_api_bcs_lpt.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/create_debug_output.h"
#include "common/system/debug_output.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

using registry_values::Root;

constexpr DWORD kFileFlagWriteThrough = 0x80000000;
constexpr DWORD kReadErrorPauseMs = 200;

std::string Num(long value) { return std::to_string(value); }

bool OlderSystem(DWORD kind) { return kind == OS_WIN95 || kind == OS_WIN98; }

std::uint64_t SteadyNowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

CCtApiBcsLpt::CCtApiBcsLpt() : CCtApiBcsQelReader(eReaderTypeLpt) {
    const DWORD osKind = COsTypeInfo::GetOsType();
    driverName_ = OlderSystem(osKind) ? "kvlpt.vxd" : "drivers\\kvlpt.sys";
    rawChannel_ = OlderSystem(osKind) ? FALSE : TRUE;
    try {
        channel_ = CreateDebugOutput(CReaderPortMgr::kProductKey, "CARDSVC LPT");
    } catch (...) {
    }
    if (!channel_) channel_ = std::make_unique<CDebugOutputDummy>();
    SetDebugOutput(channel_.get());
    Log(std::string(79, '-'));
    Log("Kavira Extended CTAPI (LPT)");
    Log("  (RELEASE)");
    Log(std::string("Datum: ") + __DATE__ + "  " + __TIME__);
    Log(PlatformLine(osKind, "Windows 7"));
    Log(std::string(79, '-'));
    Log("Driver Name: <" + driverName_ + ">");
    // The base made the three events (init-ok set) and the three mutexes with the LPT names.
    Log("Konstruiere CTAPI Objekt: " + EventCreationText());
    stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    readEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    turnWake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CCtApiBcsLpt::~CCtApiBcsLpt() {
    // Unloaded while open: the read thread is stopped and joined and the device given up; the base
    // frees the reader for the other processes.
    try {
        CloseTransport();
    } catch (...) {
    }
    for (HANDLE event : {stopEvent_, readEvent_, writeEvent_, turnWake_})
        if (event != nullptr) CloseHandle(event);
    SetDebugOutput(nullptr);
    try {
        if (channel_) channel_->Close();
    } catch (...) {
    }
}

void CCtApiBcsLpt::LogOwnerPid() { Log(" - KVLPT#PID: " + Num(static_cast<long>(GetOwnerPid()))); }

bool CCtApiBcsLpt::IsWholeBlock(const BYTE* bytes, DWORD count) {
    if (count < 4 || count != 3u + bytes[2] + 1u) return false;
    BYTE check = 0;
    for (DWORD i = 0; i + 1 < count; ++i) check ^= bytes[i];
    return check == bytes[count - 1];
}

// ---- requests while the port is gone ----

signed char CCtApiBcsLpt::TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                                      WORD& lenr) {
    if (portGone_.load()) {
        lenr = 0;
        return ERR_HTSI;
    }
    return CCtApiBcsQelReader::TransmitRaw(dad, sad, command, lenc, response, lenr);
}

void CCtApiBcsLpt::TransmitRequest(CCtRequestObj& request) {
    if (portGone_.load()) {
        Log("## Fehler: Port nicht mehr vorhanden -> CT_CLOSE ##");
        request.SetResponseLength(0);
        request.SetResult(ERR_HTSI);
        request.SetStatus(kStatusComplete);
        return;
    }
    CCtApiBcsQelReader::TransmitRequest(request);
}

void CCtApiBcsLpt::CloseDevice() {
    CloseTransport();
    portGone_ = false;
}

// ---- opening ----

signed char CCtApiBcsLpt::OpenReader(HANDLE device, WORD ctn, WORD port, WORD cwt, DWORD& status) {
    BYTE in[8] = {static_cast<BYTE>(ctn), static_cast<BYTE>(ctn >> 8), static_cast<BYTE>(port),
                  static_cast<BYTE>(port >> 8), static_cast<BYTE>(cwt), static_cast<BYTE>(cwt >> 8), 0, 0};
    BYTE out[8] = {};
    OVERLAPPED request{};
    request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (request.hEvent == nullptr) return -20;
    DWORD returned = 0;
    bool ok = DeviceIoControl(device, IOCTL_QEL_OPEN_READER, in, sizeof in, out, sizeof out, &returned, &request) != 0;
    status = ok ? 0 : GetLastError();
    if (!ok && status == ERROR_IO_PENDING)
        ok = CompleteOverlapped(device, request, stopEvent_, kOpenCodeBoundMs, returned, status);
    CloseHandle(request.hEvent);
    if (!ok) return -20;
    status = 0;
    switch (returned) {
        case 0:
            return CT_OK;
        case 1:
            Log("##Fehler: Drucker ausgeschaltet? (LPT)  ##");
            return -24;
        case 2:
            Log("##Fehler: Kavira nicht angeschaltet? ##");
            return ERR_TRANS;
        default:
            Log("#Fehler: DeviceIoControl (2)  mit Status <" + Num(static_cast<long>(GetLastError())) +
                "> gescheitert #");
            return ERR_TRANS;
    }
}

signed char CCtApiBcsLpt::ReaderInit(WORD ctn, WORD port) {
    Log(std::string(79, '-'));
    Log("CT_INIT () - Start");
    SetTransmitIdle();
    const std::string lineKey = CReaderPortMgr::GetLineKey(eReaderLineLpt);
    const WORD cwt = static_cast<WORD>(registry_values::GetDword(Root::Machine, lineKey, "Cwt", 0) & 0xFFFF);
    SetMaxFrameLen(static_cast<BYTE>(registry_values::GetDword(Root::Machine, lineKey, "MaxFrameLen", 255) & 0xFF));
    SetMsgBoxOnPktSend(registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "MsgBoxOnPktSend", 0));
    DWORD status = 0;
    auto finish = [this, &status](signed char result) {
        if (result != CT_OK)
            Log("Status: " + Num(static_cast<long>(status)) + " Last Error: " + Num(static_cast<long>(GetLastError())));
        Log("CT_INIT (" + Num(result) + ") - Stop");
        return result;
    };
    HANDLE device = CreateFileA(GetDeviceName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                kFileFlagWriteThrough | FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE || device == nullptr) {
        Log("#Warnung: \xD6" "ffnen des Treibers gescheitert!");
        return finish(ERR_HTSI);
    }
    // A stop left from the last closing would end the open code's wait at once.
    if (stopEvent_ != nullptr) ResetEvent(stopEvent_);
    const signed char opened = OpenReader(device, ctn, port, cwt, status);
    if (opened != CT_OK) {
        // The device admits one open at a time: the next attempt needs it free.
        CloseHandle(device);
        return finish(opened);
    }
    ResetTransportState();
    portGone_ = false;
    // The caller waits for the reader's answer as long as the read thread does.
    readerTimeoutMs_ = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "ReaderTimeout",
                                                 kDefaultReaderTimeoutMs);
    if (readerTimeoutMs_ == 0) readerTimeoutMs_ = kDefaultReaderTimeoutMs;
    SetReaderSilenceMs(readerTimeoutMs_);
    if (stopEvent_ == nullptr || readEvent_ == nullptr || writeEvent_ == nullptr) {
        Log("#Fehler: Kann <MsgReadThread> nicht starten - Last Error: <" + Num(static_cast<long>(GetLastError())) + ">#");
        ReleaseDevice(device);
        return finish(-25);
    }
    SetDevice(device);
    watch_.Reset();
    readIssued_ = false;
    try {
        // Normal priority: the highest would need real-time rights here and buys nothing, since
        // the driver gathers the port's bytes whatever this thread's priority.
        StartReadThread([this] { MsgReadThread(); });
    } catch (const std::system_error& e) {
        Log("#Fehler: Kann <MsgReadThread> nicht starten - Last Error: <" + Num(e.code().value()) + ">#");
        if (HANDLE gone = TakeDevice(); gone != nullptr) ReleaseDevice(gone);
        return finish(-25);
    }
    if (!Resync(TRUE)) {
        CloseTransport();
        return finish(ERR_HTSI);
    }
    return finish(CT_OK);
}

// ---- writing ----

DWORD CCtApiBcsLpt::BuildRawFrame(const BYTE* block, BYTE* output, DWORD length) {
    std::memcpy(output, block, length);
    return length;
}

BOOL CCtApiBcsLpt::WriteBlock(BYTE* block, DWORD length, BOOL keep) {
    if (!LockWrite()) return FALSE;
    bool written = PrepareBlock(block, length, keep);
    HANDLE device = GetDevice();
    if (written && device == nullptr) written = false;
    if (written) {
        std::array<BYTE, kSlotSize + 2> frame{};
        const DWORD frameLength = BuildRawFrame(block, frame.data(), length + 1);
        if (UsesRawChannel()) {
            OVERLAPPED request{};
            request.hEvent = writeEvent_;
            ResetEvent(writeEvent_);
            DWORD done = 0;
            if (!WriteFile(device, frame.data(), frameLength, &done, &request)) {
                DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING) {
                    if (!CompleteOverlapped(device, request, stopEvent_, kWriteLockMs, done, error)) {
                        Log("## Fehler, <GetOverlappedResult ()> - LastError: <" + Num(static_cast<long>(error)) + ">");
                        written = false;
                    }
                } else {
                    Log("## Fehler, kann Device nicht schreiben - LastError: <" + Num(static_cast<long>(error)) + ">");
                    written = false;
                }
            }
        } else {
            // The block, its check byte and one zero byte, as input and output.
            frame[frameLength] = 0;
            DWORD returned = 0;
            if (!DeviceIoControl(device, IOCTL_QEL_WRITE_BLOCK, frame.data(), frameLength + 1, frame.data(),
                                 frameLength + 1, &returned, nullptr)) {
                Log("## Fehler, kann Device nicht schreiben - LastError: <" + Num(static_cast<long>(GetLastError())) + ">");
                written = false;
            }
        }
    }
    if (written) ++blocksWritten_;
    UnlockWrite();
    return written ? TRUE : FALSE;
}

// ---- the read thread ----

void CCtApiBcsLpt::WakeReadPath() {
    if (stopEvent_ != nullptr) SetEvent(stopEvent_);
    watch_.WakeThread();
}

void CCtApiBcsLpt::WakeReadPathTurn() {
    if (turnWake_ != nullptr) SetEvent(turnWake_);
}

void CCtApiBcsLpt::CardStatusChanged(int inserted) {
    watch_.NoteCardEvent();
    CCtApiBcsQelReader::CardStatusChanged(inserted);
}

bool CCtApiBcsLpt::IssueRead(HANDLE device, DWORD& got, DWORD& error) {
    received_.fill(0);
    readRequest_ = OVERLAPPED{};
    readRequest_.hEvent = readEvent_;
    ResetEvent(readEvent_);
    got = 0;
    error = 0;
    const bool ok = UsesRawChannel()
                        ? ReadFile(device, received_.data(), kReadSize, &got, &readRequest_) != 0
                        : DeviceIoControl(device, IOCTL_QEL_READ_BLOCK, received_.data(), kReadSize, received_.data(),
                                          kReadSize, &got, &readRequest_) != 0;
    if (ok) {
        Log("#ERROR_SUCCESS - Bytes Read:" + Num(static_cast<long>(got)) + "> (1)");
        return true;
    }
    error = GetLastError();
    readIssued_ = error == ERROR_IO_PENDING;
    return false;
}

bool CCtApiBcsLpt::TakeReadPathTurn() {
    // Under a test clock a timed wait moves the test's time on: the callers sleep as the read path's
    // own waits do, until the read thread tells them.
    if (!platform::UsesSystemClock() || turnWake_ == nullptr) return false;
    return watch_.TakeForCaller();
}

void CCtApiBcsLpt::RunReadPathTurn(std::uint64_t untilMs) {
    HANDLE device = GetDevice();
    bool toThread = true;
    if (device != nullptr && !ReadStopRequested() && !portGone_.load()) {
        toThread = false;
        // The caller wrote its block before it waits: the read goes out after it, as the read
        // thread's would after transmit-idle.
        DWORD got = 0, error = 0;
        bool read = readIssued_ ? false : IssueRead(device, got, error);
        if (!read && readIssued_) {
            const std::uint64_t now = SteadyNowMs();
            const DWORD ms = untilMs > now ? static_cast<DWORD>(std::min<std::uint64_t>(untilMs - now, kTurnBoundMs)) : 0;
            HANDLE waits[3] = {readEvent_, stopEvent_, turnWake_};
            const DWORD wait = WaitForMultipleObjects(3, waits, FALSE, ms);
            if (wait == WAIT_OBJECT_0) {
                readIssued_ = false;
                read = GetOverlappedResult(device, &readRequest_, &got, FALSE) != 0;
                if (!read) error = GetLastError();
            } else if (wait != WAIT_TIMEOUT && wait != WAIT_OBJECT_0 + 2) {
                toThread = true;  // the stop: the read thread ends the read
            }
        }
        if (read) {
            std::lock_guard gate(ReadGate());
            HandleRead(got);
        } else if (!readIssued_ && error != 0) {
            // A failed read (the port gone, say) is the read thread's to judge.
            toThread = true;
        }
    }
    // A read still out passes with the watch to whoever takes it next.
    watch_.EndTurn(toThread);
}

void CCtApiBcsLpt::MsgReadThread() {
    const DWORD timeout = readerTimeoutMs_;
    // The handle stays valid until this thread has ended (the closing takes it from the object first).
    HANDLE device = GetDevice();
    for (;;) {
        if (!watch_.AwaitForThread([this] { return ReadStopRequested() || GetDevice() == nullptr; })) break;
        if (HANDLE now = GetDevice(); now != nullptr) device = now;
        if (GetDevice() == nullptr || ReadStopRequested()) break;
        const std::uint64_t writtenBefore = blocksWritten_.load();
        DWORD got = 0, error = 0;
        bool ok = false;
        if (!readIssued_) {
            WaitTransmitIdle(timeout);
            if (GetDevice() == nullptr || ReadStopRequested()) break;
            ok = IssueRead(device, got, error);
        }
        if (readIssued_) {
            // Every read ends within the driver's read time; the bound only guards against a driver
            // that keeps it: such a read counts as an empty one.
            readIssued_ = false;
            ok = CompleteOverlapped(device, readRequest_, stopEvent_, timeout + kReadMarginMs, got, error);
            if (!ok && error == WAIT_TIMEOUT) {
                ok = true;
                got = 0;
            }
        }
        if (ReadStopRequested()) break;
        if (!ok) {
            if (error == ERROR_INVALID_HANDLE) {
                // The port went away. No hand-over to the service: it could not reach the reader
                // either. The thread ends, which releases a waiting caller; requests answer -128
                // until CT_CLOSE gives the device up.
                Log("## Fehler: Port nicht mehr vorhanden (Read Thread Ende) ##");
                portGone_ = true;
                break;
            }
            Log("#Fehler Read Thread: Last Error: <" + Num(static_cast<long>(error)) + ">");
            PauseMs(kReadErrorPauseMs);
            continue;
        }
        WaitTransmitIdle(timeout);
        if (got == 0 && blocksWritten_.load() != writtenBefore) {
            // A block went out while this read waited: the read's time says nothing about the answer.
            continue;
        }
        {
            std::lock_guard gate(ReadGate());
            HandleRead(got);
        }
        // Requests follow each other, or a card event brings them: the next caller that waits reads
        // for itself; this thread looks again once they have stopped.
        if (watch_.MayStepBack()) {
            watch_.StepBack();
            NotifyWaiters();
        }
    }
    // Leaving: the thread keeps the watch for good (a caller's turn hands it over at the stop); a
    // read still out is cancelled and finished before its buffer and event are reused.
    watch_.KeepForThread(std::chrono::milliseconds(2 * kTurnBoundMs));
    if (readIssued_ && device != nullptr) {
        CancelIoEx(device, &readRequest_);
        WaitForSingleObject(readEvent_, kTurnBoundMs);
    }
    readIssued_ = false;
}

void CCtApiBcsLpt::HandleRead(DWORD count) {
    if (count == 0) {
        ReceiveNothing();
        return;
    }
    CTransferErrorRate& rate = ErrorRate();
    if (IsWholeBlock(received_.data(), count)) {
        rate.AddGood();
        if (rate.IsGood()) SetClockRate(FALSE);
        ReceiveBlock(received_[0], received_[1], received_[2], received_.data() + 3);
        return;
    }
    rate.AddFail();
    Log("## Warnung CRC Fehler - Rate:<" + rate.GetRateText() + "> OK:<" +
        Num(static_cast<long>(rate.GetSampleCount() - rate.GetFailCount())) + "> Fail: <" + Num(static_cast<long>(rate.GetFailCount())) + ">");
    ReceiveBadBlock(rate.IsBad());
}
