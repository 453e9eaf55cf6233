/*
 * Carries block-protocol traffic between a CTAPI object and a USB card reader, and passes requests
 * on to a platform reader when detection finds that kind. DetectReaderType sets kind_, and the
 * close, transmit and request methods branch on it. For block kinds, ReaderInit drains stale
 * input, reopens the device and lets StartBlockProtocol start the interrupt thread before it
 * resyncs. WriteBlock sends frames in guarded pieces, while HandleInterrupt turns each interrupt
 * into a card event or a ReadMessage call. The interrupt thread and waiting callers share one
 * interrupt request, its buffer and its flags, and watch_ decides whose turn it is; stopEvent_
 * ends the waits of both.
 */
#include "rdrlink32/lines/ct_api_bcs_usb.h"

#include "rdrlink32/platforms/serial_search.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/create_debug_output.h"
#include "common/system/debug_output.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/platforms/serial_search.h"
#include "rdrlink32/terminal/rdr_log.h"
#include "rdrwire/raw_channel.h"

namespace {

using registry_values::Root;

// A busy pipe context of the driver (another request of the same pipe still runs).
constexpr DWORD kErrorBusy = 170;
constexpr DWORD kFileFlagWriteThrough = 0x80000000;
// Compared as ++busy < kBusyRetries with a 1 ms pause each time, so a request is repeated up to 49
// times and the 50th busy answer in a row counts as an error.
constexpr int kBusyRetries = 50;

std::string Num(long value) { return std::to_string(value); }

// Two digits are a minimum, not a limit: 7 gives "07" and 123 gives "123". Eight bytes hold the
// longest WORD value, 65535, with its terminator.
std::string Two(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The steady clock does not move back when the system time is set, so the unsigned difference in
// BuildRawFrame cannot wrap. Deadlines given to RunReadPathTurn are compared with this clock and
// must come from it too.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Overwrites the first kGuardSize bytes, so the buffer must be at least that long. It is called
// again before each raw transfer because a read puts its data over the guard.
void PutGuard(BYTE* buffer) { std::memcpy(buffer, rdrwire::RawChannelGuard, rdrwire::kGuardSize); }

}  // namespace

// The base class gets number + 1 while the device name uses the number itself: number 1 opens
// "rdrwireu01" under reader id 2.
CCtApiBcsUsb::CCtApiBcsUsb(WORD number)
    : CCtApiBcsQelReader(static_cast<ReaderId>(number + 1)), number_(number) {
    deviceName_ = "\\\\.\\rdrwireu" + Two(number_) + "\\vrnx_usb";
    const DWORD osKind = COsTypeInfo::GetOsType();
    // Decides for the object's lifetime which driver interface is used: FALSE sends WriteBlock and
    // ReadMessage through the two IOCTL_QEL codes in one call each, TRUE through raw pieces.
    rawChannel_ = osKind == OS_WIN95 || osKind == OS_WINNT4 ? FALSE : TRUE;
    driverName_ = osKind == OS_WIN95 || osKind == OS_WINNT4 ? "-none-"
                  : osKind == OS_WIN98                       ? "drivers\\rdrwire98.sys"
                                                             : "drivers\\rdrwire.sys";
    // Logging is optional: an exception while the log is set up or its header written is
    // swallowed, and construction goes on.
    try {
        // ProtocolNum is the highest reader number that gets a real log. With the default of 1,
        // reader 1 writes one and reader 2 gets the dummy, because 1 < 2.
        const DWORD protocolNum = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "ProtocolNum", 1);
        if (protocolNum < number_)
            channel_ = std::make_unique<CDebugOutputDummy>();
        else
            channel_ = CreateDebugOutput(CReaderPortMgr::kProductKey, "CARDSVC USB" + Two(number_));
        if (!channel_) channel_ = std::make_unique<CDebugOutputDummy>();
        SetDebugOutput(channel_.get());
        Log(std::string(79, '-'));
        Log("Kavira Extended CTAPI USB Port:<" + Two(number_) + ">");
        Log("  (RELEASE)");
        Log(std::string("Datum: ") + __DATE__ + " " + __TIME__);
        Log("PID:   " + Num(static_cast<long>(GetCurrentProcessId())));
        Log("Thread:" + Num(static_cast<long>(GetCurrentThreadId())));
        Log(PlatformLine(osKind, "Windows 7 or higer"));
        Log(driverName_);
        Log(std::string("Ist Windows Terminal Server: ") + (COsTypeInfo::IsRemoteSession() ? "Ja" : "Nein"));
    } catch (...) {
    }
    // Read after the log is set up so that the value appears in it; BuildRawFrame applies it, and
    // 0 turns the delay off.
    minT1Delay_ = registry_values::GetDword(Root::Machine, CReaderPortMgr::GetLineKey(2), "MinT1Delay", 0);
    Log("T1 Wartezeit=" + Num(static_cast<long>(minT1Delay_)) + " ms");
    Log("Driver Name: <" + driverName_ + ">");
    // The base made the three events (init-ok set) and the three mutexes with this reader's names.
    Log("Konstruiere CTAPI Objekt: " + EventCreationSummary());
    Log("Setup Ende");
}

CCtApiBcsUsb::~CCtApiBcsUsb() {
    // Unloaded while open: the interrupt thread is stopped and joined, the channel closed.
    try {
        CloseTransport();
        if (platform_.IsOpen()) platform_.ClosePlatformReader();
    } catch (...) {
    }
    // Comes after CloseTransport because the interrupt thread waits on these handles. Those
    // created on first use may still be null if the reader was not opened or no block was sent.
    for (HANDLE event : {stopEvent_, writeEvent_, messageEvent_, interruptEvent_, turnWake_})
        if (event != nullptr) CloseHandle(event);
    if (channel_) {
        try {
            channel_->Close();
        } catch (...) {
        }
    }
    // The base was given a plain pointer to channel_, which is destroyed after this body but
    // before the base destructor runs. Clearing it keeps the base from logging through a dead
    // object.
    SetDebugOutput(nullptr);
}

void CCtApiBcsUsb::LogOwnerPid() {
    Log(" - KVUSB[" + Num(number_) + "]#PID: " + Num(static_cast<long>(GetOwnerPid())));
}

std::string CCtApiBcsUsb::GetDeviceName() {
    Log("DeviceName: " + deviceName_);
    return deviceName_;
}

BOOL CCtApiBcsUsb::UsesRawChannel() { return rawChannel_; }

// The product number alone does not settle the kind; the product text splits two of them. 0x0100
// with "(a)" in the text is kKindTpx and without it kKindBlock, 0x0300 becomes kKindTpxKesp only
// with "kesp", and any other number falls to kKindCcid.
DWORD CCtApiBcsUsb::KindOf(WORD product, const std::string& productText) {
    if (product == 0x0100) return productText.find("(a)") != std::string::npos ? kKindTpx : kKindBlock;
    if (product == 0x0300) return productText.find("kesp") != std::string::npos ? kKindTpxKesp : kKindTpx;
    return kKindCcid;
}

// ---- opening ----

HANDLE CCtApiBcsUsb::OpenRawChannel() {
    // Share mode 0 asks for exclusive use, which is why DetectReaderType and ReaderInit close one
    // handle before the next open. The overlapped flag lets a request stay pending while its
    // caller also waits for the stop.
    HANDLE device = CreateFileA(GetDeviceName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                kFileFlagWriteThrough | FILE_FLAG_OVERLAPPED, nullptr);
    // Failure is turned into nullptr so that callers and the stored device handle need just one
    // test for "no device".
    return device == INVALID_HANDLE_VALUE ? nullptr : device;
}

BOOL CCtApiBcsUsb::DetectReaderType() {
    // If the device query fails, kind_ keeps this value to the end of the method, where it belongs
    // to neither branch and ends in the exception.
    kind_ = kKindDetecting;
    // Built anew because an earlier detection may have replaced the name with that of a serial
    // platform reader.
    deviceName_ = "\\\\.\\rdrwireu" + Two(number_) + "\\vrnx_usb";
    Log("Starting OpenDevice ()");
    HANDLE device = OpenRawChannel();
    if (device == nullptr) {
        Log("#FEHLER: CreateFile gescheitert! (e=" + Num(static_cast<long>(GetLastError())) + ")");
        // Without a USB reader, reader 1 looks for a platform reader on the serial ports.
        if (number_ != 1 || !CSerialReaderSearch(platform_, GetChannel()).SearchSerialReader()) return FALSE;
        kind_ = platform_.GetKind();
        deviceName_ = platform_.GetDeviceName();
        return TRUE;
    }
    Log("CreateFile OK");
    Log("Starting type detection");
    std::vector<BYTE> info(2048, 0);
    OVERLAPPED request{};
    request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0, error = 0;
    bool ok = DeviceIoControl(device, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, nullptr, 0, info.data(),
                              static_cast<DWORD>(info.size()), &returned, &request) != 0;
    // A pending request is no failure yet: Complete waits for it and fills returned, which the
    // header test below relies on.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = Complete(device, request, returned, error);
    if (request.hEvent != nullptr) CloseHandle(request.hEvent);
    // The header must have arrived in full before its offsets are read. A failed or short answer
    // leaves kind_ undetected.
    if (ok && returned >= rdrwire::info::kHeaderSize) {
        // Joins two bytes with the low one first: 0x00 followed by 0x03 gives 0x0300.
        auto word = [&info](std::uint32_t offset) { return static_cast<WORD>(info[offset] | info[offset + 1] << 8); };
        const WORD product = word(rdrwire::info::kProduct);
        const WORD textOffset = word(rdrwire::info::kProductOffset);
        const WORD textLength = word(rdrwire::info::kProductLength);
        std::string text;
        // Without a usable text the string stays empty, and KindOf then gives kKindBlock for
        // 0x0100 and kKindTpx for 0x0300.
        if (textOffset != 0 && textLength != 0 && textOffset + textLength <= returned)
            text.assign(reinterpret_cast<const char*>(info.data()) + textOffset, std::strlen(reinterpret_cast<const char*>(info.data()) + textOffset));
        Log("Type detection OK");
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04X", product);
        Log(std::string("Product ID: 0x") + hex);
        kind_ = KindOf(product, text);
    } else {
        Log("#FEHLER: DeviceIoControl gescheitert!");
    }
    // This handle was only for the query. It goes before the open routine of the detected kind
    // starts, since it was opened without sharing.
    CloseHandle(device);
    const DWORD kind = kind_.load();
    platform_.SetKind(kind);
    platform_.SetDeviceName(deviceName_);
    if (IsBlockKind(kind)) return CCtApiBcsQelReader::OpenDevice();
    if (CPlatformReader::IsPlatformKind(kind)) return platform_.OpenPlatformReader(deviceName_);
    ThrowExceptionExt(kInitNoDevice, "ReaderType", static_cast<LONG>(kind));
}

// Gives detection, writing and reading the same wait conditions: the kIoBoundMs limit and
// stopEvent_. The error reference is filled for the caller, which judges it after a false result.
bool CCtApiBcsUsb::Complete(HANDLE device, OVERLAPPED& request, DWORD& transferred, DWORD& error) {
    return CompleteOverlapped(device, request, stopEvent_, kIoBoundMs, transferred, error);
}

// Keeps one read and one interrupt request out and throws away what they bring, until neither
// completes for 30 ms. With one stale piece, pass 0 reads it at once and leaves the interrupt
// pending; pass 1 leaves the read pending as well, the wait times out and the loop ends. Ten
// passes are the limit, so a reader that keeps sending cannot hold up the opening for good.
void CCtApiBcsUsb::EmptyInput(HANDLE device) {
    Log("Versuche die IN-Endpoints zu leeren");
    std::array<BYTE, kPiece> readBuffer{}, intBuffer{};
    OVERLAPPED readRequest{}, intRequest{};
    readRequest.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    intRequest.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool readPending = false, intPending = false, failed = false;
    for (int pass = 0; pass < 10 && !failed; ++pass) {
        DWORD got = 0;
        if (!readPending) {
            readBuffer.fill(0);
            PutGuard(readBuffer.data());
            if (RawRead(device, readBuffer.data(), kPiece, &got, &readRequest)) {
                Log("EmptyBuffer");
            } else if (GetLastError() == ERROR_IO_PENDING) {
                readPending = true;
            } else {
                failed = true;
            }
        }
        if (!intPending && !failed) {
            intBuffer.fill(0);
            PutGuard(intBuffer.data());
            if (RawControl(device, rdrwire::IOCTL_CCID_INT, intBuffer.data(), kPiece, intBuffer.data(), kPiece, &got,
                           &intRequest)) {
                Log("EmptyBuffer");
            } else if (GetLastError() == ERROR_IO_PENDING) {
                intPending = true;
            } else {
                failed = true;
            }
        }
        // Waiting makes sense only when both requests are pending. If one completed at once, the
        // next pass sends it again first.
        if (failed || !readPending || !intPending) continue;
        HANDLE waits[2] = {readRequest.hEvent, intRequest.hEvent};
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, 30);
        if (wait == WAIT_TIMEOUT) break;  // nothing more comes: the input is empty
        // When both events are set, the wait reports the lower index. The interrupt's event is
        // manual-reset and stays set, so a later pass still finds it.
        if (wait == WAIT_OBJECT_0) {
            readPending = false;
            Log("EmptyBuffer");
        } else if (wait == WAIT_OBJECT_0 + 1) {
            intPending = false;
            Log("EmptyBuffer");
        } else {
            failed = true;
        }
    }
    // The handle goes next; what is still pending is cancelled and finished before the buffers go.
    for (auto* request : {&readRequest, &intRequest}) {
        // Cancelling merely asks for the end of the request; the event tells when the driver has
        // let go of the buffer and the OVERLAPPED, which both live on this stack.
        if ((request == &readRequest ? readPending : intPending)) {
            CancelIoEx(device, request);
            WaitForSingleObject(request->hEvent, kIoBoundMs);
        }
        CloseHandle(request->hEvent);
    }
}

// Returns CT_OK, ERR_HTSI when the first open or the resync fails, -20 when the second open fails,
// and -25 when an event or the thread cannot be created.
signed char CCtApiBcsUsb::ReaderInit(WORD ctn, WORD port) {
    (void)ctn;
    (void)port;
    Log(std::string(79, '-'));
    Log("CT_INIT () - Start");
    SetTransmitIdle();
    SetMsgBoxOnPktSend(registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "MsgBoxOnPktSend", 0));
    // Only the low byte of the setting counts: 300 becomes 44 and 256 becomes 0.
    SetMaxFrameLen(static_cast<BYTE>(
        registry_values::GetDword(Root::Machine, CReaderPortMgr::GetLineKey(2), "MaxFrameLen", 255) & 0xFF));
    auto finish = [this](signed char result) {
        if (result != CT_OK)
            Log("Status: 0 Last Error: " + Num(static_cast<long>(GetLastError())));
        Log("CT_INIT (" + Num(result) + ") - Stop");
        return result;
    };
    HANDLE device = OpenRawChannel();
    if (device == nullptr) {
        Log("#Warnung: \xD6" "ffnen des Treibers gescheitert!");
        return finish(ERR_HTSI);
    }
    Log("Ger\xE4te ge\xF6" "ffnet: h=<" + Hex8(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(device))) + ">");
    ResetTransportState();
    EmptyInput(device);
    // The drained handle is given up and a new one opened, so the block protocol starts on a
    // handle that has carried no drain requests.
    CloseHandle(device);
    device = OpenRawChannel();
    if (device == nullptr) {
        Log("#Warnung: \xD6" "ffnen des Treibers gescheitert!");
        return finish(-20);
    }
    return finish(StartBlockProtocol(device));
}

// Takes over the handle: on success it is stored as the device, and each failure path closes it or
// leaves that to CloseTransport. ReaderInit must not touch it afterwards.
signed char CCtApiBcsUsb::StartBlockProtocol(HANDLE device) {
    // Manual-reset, so one stop is seen by the interrupt thread, by a caller in its turn and by
    // pending transfers alike. The events are created once and kept for later openings.
    if (stopEvent_ == nullptr) stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent_ == nullptr) {
        Log("#Fehler: Kann <MsgReadThread> nicht starten - Last Error: <" + Num(static_cast<long>(GetLastError())) + ">#");
        CloseHandle(device);
        return -25;
    }
    // A previous close leaves the event set through WakeReadPath; without the reset, the new
    // interrupt thread would leave at its first wait.
    ResetEvent(stopEvent_);
    if (interruptEvent_ == nullptr) interruptEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Unlike the other two this one is auto-reset: a single wake ends one wait and is then used
    // up.
    if (turnWake_ == nullptr) turnWake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (interruptEvent_ == nullptr || turnWake_ == nullptr) {
        Log("#Fehler: Kann <MsgReadThread> nicht starten - Last Error: <" + Num(static_cast<long>(GetLastError())) + ">#");
        CloseHandle(device);
        return -25;
    }
    // The device is stored before the thread starts, because the thread leaves as soon as it finds
    // no device. The two flags are set here as well, since ReadMessage and CloseNotice read them
    // once the thread runs.
    SetDevice(device);
    interruptOutstanding_ = false;
    resyncDuringInit_ = true;
    try {
        // Normal priority: the highest would need real-time rights here and buys nothing, since
        // the driver keeps the reader's interrupts and answers until this thread takes them.
        StartReadThread([this] { InterruptThread(); });
    } catch (const std::system_error& e) {
        Log("#Fehler: Kann <MsgReadThread> nicht starten - Last Error: <" + Num(e.code().value()) + ">#");
        resyncDuringInit_ = false;
        // No thread exists to use the handle, so it is taken back out of the object and closed
        // here.
        if (HANDLE gone = TakeDevice(); gone != nullptr) CloseHandle(gone);
        return -25;
    }
    const BOOL synced = Resync(TRUE);
    resyncDuringInit_ = false;
    if (!synced) {
        // The thread is already running at this point, so closing the handle alone would not do;
        // the whole transport is shut down.
        CloseTransport();
        return ERR_HTSI;
    }
    return CT_OK;
}

// Like RawWrite and RawControl below, returns the Win32 result unchanged. FALSE may just mean
// ERROR_IO_PENDING, so the caller has to read GetLastError before any other call can change it.
BOOL CCtApiBcsUsb::RawRead(HANDLE device, void* buffer, DWORD size, DWORD* got, OVERLAPPED* request) {
    return ReadFile(device, buffer, size, got, request);
}

BOOL CCtApiBcsUsb::RawWrite(HANDLE device, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* request) {
    return WriteFile(device, buffer, size, done, request);
}

BOOL CCtApiBcsUsb::RawControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD* returned, OVERLAPPED* request) {
    return DeviceIoControl(device, code, in, inSize, out, outSize, returned, request);
}

// ---- writing ----

DWORD CCtApiBcsUsb::BuildRawFrame(const BYTE* block, BYTE* output, DWORD length) {
    // Puts the guard, a zero byte and the length, low byte first, in front of the block: a length
    // of 300 (0x012C) is stored as 0x2C, 0x01. The output needs room for length + kFrameHeaderSize
    // bytes.
    PutGuard(output);
    output[4] = 0x00;
    output[5] = static_cast<BYTE>(length & 0xFF);
    output[6] = static_cast<BYTE>(length >> 8);
    std::memcpy(output + rdrwire::kFrameHeaderSize, block, length);
    if (minT1Delay_ != 0) {
        const std::uint64_t now = NowMs();
        // Zero means no block has been timed yet, so the first one goes out without delay. With a
        // minimum of 20 ms and the last block 12 ms ago, the pause is 8 ms.
        if (lastBlockMs_ != 0) {
            const std::uint64_t since = now - lastBlockMs_;
            Log("Zeit seit letzten T1 Paket " + Num(static_cast<long>(since)) + " ms");
            if (since < minT1Delay_) {
                Log("Verz\xF6gere " + Num(static_cast<long>(minT1Delay_ - since)) + " ms.");
                PauseMs(static_cast<DWORD>(minT1Delay_ - since));
            }
        }
        // Read again after the pause, so that the next gap is measured from this block and not
        // from the moment the wait began.
        lastBlockMs_ = NowMs();
    }
    return length + rdrwire::kFrameHeaderSize;
}

// The length leaves out one final byte that is sent as well, so the block must have room for
// length + 1 bytes; CloseNotice passes four bytes and a length of 3. After the lock is taken there
// is no early return: failures clear written and run on to UnlockWrite.
BOOL CCtApiBcsUsb::WriteBlock(BYTE* block, DWORD length, BOOL keep) {
    if (!LockWrite()) return FALSE;
    bool written = PrepareBlock(block, length, keep);
    HANDLE device = GetDevice();
    if (written && device == nullptr) written = false;
    if (written) {
        std::array<BYTE, kSlotSize + 1 + rdrwire::kFrameHeaderSize + 1> frame{};
        const DWORD frameLength = BuildRawFrame(block, frame.data(), length + 1);
        if (UsesRawChannel()) {
            if (writeEvent_ == nullptr) writeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            OVERLAPPED request{};
            request.hEvent = writeEvent_;
            std::array<BYTE, rdrwire::kGuardSize + kPiece> piece{};
            // Starts behind the frame's own guard because each piece gets a fresh one. If kPiece
            // were 64, 150 bytes after the guard would go out as 64, 64 and 22. A failed piece
            // ends the loop, and the rest of the frame is not sent.
            for (DWORD offset = rdrwire::kGuardSize; offset < frameLength && written;) {
                const DWORD count = std::min<DWORD>(kPiece, frameLength - offset);
                PutGuard(piece.data());
                std::memcpy(piece.data() + rdrwire::kGuardSize, frame.data() + offset, count);
                int busy = 0;
                for (;;) {
                    DWORD done = 0, error = 0;
                    ResetEvent(request.hEvent);
                    if (RawWrite(device, piece.data(), rdrwire::kGuardSize + count, &done, &request)) break;
                    error = GetLastError();
                    if (error == ERROR_IO_PENDING) {
                        // A request that was accepted and then failed is not repeated; only one
                        // refused at once as busy is tried again.
                        if (Complete(device, request, done, error)) break;
                        Log("## FEHLER Writing Device (err=" + Num(static_cast<long>(error)) + ")");
                        written = false;
                        break;
                    }
                    if (error == kErrorBusy && ++busy < kBusyRetries) {
                        PauseMs(1);
                        continue;
                    }
                    Log("## Fehler, kann Device nicht schreiben - LastError: <" + Num(static_cast<long>(error)) + ">");
                    written = false;
                    break;
                }
                offset += count;
                // The pause separates pieces, so none follows the last one.
                if (written && offset < frameLength) PauseMs(kWritePauseMs);
            }
        } else {
            // The older interface takes the whole frame in one call with a zero byte behind it;
            // the array is one byte longer for this.
            frame[frameLength] = 0;
            DWORD returned = 0;
            if (!RawControl(device, IOCTL_QEL_WRITE_BLOCK, frame.data(), frameLength + 1, frame.data(),
                            frameLength + 1, &returned, nullptr)) {
                Log("## Fehler, kann Device nicht schreiben - LastError: <" + Num(static_cast<long>(GetLastError())) + ">");
                written = false;
            }
        }
    }
    UnlockWrite();
    return written ? TRUE : FALSE;
}

// ---- the interrupt thread and the callers' turns at it ----

void CCtApiBcsUsb::WakeReadPath() {
    // The interrupt thread may sit in either of two places: in a wait that includes stopEvent_, or
    // in the watch while a caller has the turn. Both need waking, or closing could hang on the
    // thread.
    if (stopEvent_ != nullptr) SetEvent(stopEvent_);
    watch_.WakeThread();
}

void CCtApiBcsUsb::WakeReadPathTurn() {
    // Ends a caller's turn early. RunReadPathTurn then leaves the interrupt request pending and
    // does not call the thread.
    if (turnWake_ != nullptr) SetEvent(turnWake_);
}

// Must not be called while an earlier request is out, since buffer, event and OVERLAPPED are
// reused. Afterwards either interruptIssued_ is set and the event will report the end, or atOnce_
// holds a result that came immediately, good or bad.
void CCtApiBcsUsb::IssueInterrupt(HANDLE device) {
    interrupt_.fill(0);
    PutGuard(interrupt_.data());
    interruptRequest_ = OVERLAPPED{};
    interruptRequest_.hEvent = interruptEvent_;
    ResetEvent(interruptEvent_);
    // Set before the driver call, because CloseNotice waits for this flag before it writes its
    // block.
    interruptOutstanding_ = true;
    Outcome outcome;
    outcome.ok = RawControl(device, rdrwire::IOCTL_CCID_INT, interrupt_.data(), kPiece, interrupt_.data(), kPiece,
                            &outcome.got, &interruptRequest_) != 0;
    if (!outcome.ok) {
        outcome.error = GetLastError();
        if (outcome.error == ERROR_IO_PENDING) {
            interruptIssued_ = true;
            return;
        }
    }
    atOnce_ = outcome;
}

// The watch learns of the event before the base class reacts, so the turn that reported it ends
// with the event already noted.
void CCtApiBcsUsb::CardStatusChanged(int inserted) {
    watch_.NoteCardEvent();
    CCtApiBcsQelReader::CardStatusChanged(inserted);
}

bool CCtApiBcsUsb::TakeReadPathTurn() {
    // Under a test clock a timed wait moves the test's time on: the callers sleep as the read path's
    // own waits do, on real time, until the interrupt thread tells them.
    if (!platform::UsesSystemClock() || interruptEvent_ == nullptr) return false;
    return watch_.TakeForCaller();
}

// Waits for the interrupt in place of the thread, until untilMs at the latest. A deadline 120 ms
// ahead waits 120 ms or kIoBoundMs, whichever is shorter, and one already passed just polls.
// toThread starts as true, so whatever is not plainly settled here goes back to the interrupt
// thread.
void CCtApiBcsUsb::RunReadPathTurn(std::uint64_t untilMs) {
    HANDLE device = GetDevice();
    bool toThread = true;
    if (device != nullptr && !ReadStopRequested() && interruptIssued_ && !atOnce_) {
        const std::uint64_t now = NowMs();
        const DWORD ms = untilMs > now ? static_cast<DWORD>(std::min<std::uint64_t>(untilMs - now, kIoBoundMs)) : 0;
        // The interrupt comes first because the lowest set index wins: an interrupt that has
        // arrived is still handled when a stop or wake comes with it.
        HANDLE waits[3] = {interruptEvent_, stopEvent_, turnWake_};
        const DWORD wait = WaitForMultipleObjects(3, waits, FALSE, ms);
        if (wait == WAIT_OBJECT_0) {
            DWORD got = 0;
            // A failed request stays for the interrupt thread, which judges it (the reader may be gone).
            if (GetOverlappedResult(device, &interruptRequest_, &got, FALSE)) {
                interruptIssued_ = false;
                interruptOutstanding_ = false;
                HandleInterrupt(device, got, true);
                // Sent only after HandleInterrupt has finished, because the new request clears the
                // buffer being evaluated. The device and the stop are checked again since handling
                // takes time and the reader may have been closed meanwhile.
                if (GetDevice() != nullptr && !ReadStopRequested()) IssueInterrupt(device);
                // A request that ended as it was sent is the interrupt thread's to take.
                toThread = !interruptIssued_;
            }
        } else if (wait == WAIT_TIMEOUT || wait == WAIT_OBJECT_0 + 2) {
            // Time ran out or the caller was woken, and the request is still out untouched. The
            // thread has nothing to do, and another turn can pick the request up.
            toThread = false;
        }
    }
    // Right after a card event the next one (the card back in, a bounce) is the interrupt thread's
    // to take at once: the watch sees to that.
    watch_.EndTurn(toThread);
}

void CCtApiBcsUsb::InterruptThread() {
    int busy = 0;
    HANDLE device = nullptr;
    for (;;) {
        if (!watch_.AwaitForThread([this] { return ReadStopRequested() || GetDevice() == nullptr; })) break;
        // Keeps the last handle that was not null, so the cleanup behind the loop can still cancel
        // on it after the device has been taken out of the object.
        if (HANDLE now = GetDevice(); now != nullptr) device = now;
        // A caller's turn may have left a request pending or a result in atOnce_; either is used
        // up before a new request goes out.
        if (!interruptIssued_ && !atOnce_) IssueInterrupt(device);
        Outcome outcome;
        if (atOnce_) {
            outcome = *atOnce_;
            atOnce_.reset();
        } else {
            // No bound here: the reader may stay quiet for as long as it likes; the stop ends it.
            HANDLE waits[2] = {interruptEvent_, stopEvent_};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
            interruptIssued_ = false;
            outcome.ok = GetOverlappedResult(device, &interruptRequest_, &outcome.got, FALSE) != 0;
            outcome.error = outcome.ok ? 0 : GetLastError();
        }
        interruptOutstanding_ = false;
        // A result that arrives together with the stop is dropped, so no block or card event is
        // delivered during closing.
        if (GetDevice() == nullptr || ReadStopRequested()) break;
        if (!outcome.ok) {
            // The repeat goes through the top of the loop, so a stop is noticed between attempts.
            // The count starts over after each good interrupt.
            if (outcome.error == kErrorBusy && ++busy < kBusyRetries) {
                PauseMs(1);
                continue;
            }
            if (outcome.error == ERROR_INVALID_HANDLE || outcome.error == ERROR_GEN_FAILURE) Log("REQ: - InvHandle -> ");
            else Log("## FEHLER: IOCTL_CCID_INT (" + Num(static_cast<long>(outcome.error)) + ")");
            // The reader is gone: the handle goes with it.
            if (HANDLE gone = TakeDevice(); gone != nullptr) CloseHandle(gone);
            break;
        }
        busy = 0;
        HandleInterrupt(device, outcome.got, false);
        // Requests follow each other, or a card event brings them: the next interrupt goes out now
        // and its completion is left to the caller that waits for the reader; this thread looks
        // again once they have stopped.
        if (watch_.MayStepBack() && GetDevice() != nullptr && !ReadStopRequested()) {
            IssueInterrupt(device);
            // The thread steps back only when the request is really pending. A result that came at
            // once stays in atOnce_ and is taken in the next round without waiting.
            if (interruptIssued_) {
                watch_.StepBack();
                NotifyWaiters();
            }
        }
    }
    // Leaving: the thread keeps the watch for good (a caller's turn ends at the stop and hands it
    // over); a request still out is cancelled and finished before its buffer and event are reused.
    watch_.KeepForThread(std::chrono::milliseconds(2 * kIoBoundMs));
    if (interruptIssued_ && device != nullptr) {
        CancelIoEx(device, &interruptRequest_);
        WaitForSingleObject(interruptEvent_, kIoBoundMs);
    }
    // Both are cleared so that the thread of the next opening starts by sending its own request.
    interruptIssued_ = false;
    atOnce_.reset();
}

// Byte 0 selects the meaning: 0 is a card notice, 1 announces an answer to be fetched. ReadGate is
// held throughout, so the thread and a caller cannot handle interrupts at the same time. An empty
// completion is ignored.
void CCtApiBcsUsb::HandleInterrupt(HANDLE device, DWORD got, bool bySender) {
    if (got == 0) return;
    std::lock_guard gate(ReadGate());
    const BYTE kind = interrupt_[0];
    if (kind == 0) {
        if (interrupt_[2] != 0x2E) return;
        // F5 and F6 both report the card as removed, E5 and E6 as inserted; within a pair only the
        // log text differs. Other codes are ignored.
        switch (interrupt_[3]) {
            case 0xF5:
            case 0xF6:
                Log(interrupt_[3] == 0xF5 ? "Card Release mit Quittieren" : "Card Release ohne Quittieren");
                CardStatusChanged(0);
                break;
            case 0xE5:
            case 0xE6:
                Log(interrupt_[3] == 0xE5 ? "Card Insert mit Quittieren" : "Card Insert ohne Quittieren");
                CardStatusChanged(1);
                break;
            default:
                break;
        }
    } else if (kind == 1) {
        // The length has its low byte first: 0x0A, 0x01 announces 266 bytes.
        ReadMessage(device, static_cast<DWORD>(interrupt_[2] | interrupt_[3] << 8), bySender);
    } else {
        Log("## FEHLER: IOCTL_CCID_INT I/O <" + Num(kind) + ">");
    }
}

// Fetches an announced answer and passes it to ReceiveBlock. The interrupt thread first gives a
// running write up to five seconds to finish; a timeout is logged and the read goes on.
void CCtApiBcsUsb::ReadMessage(HANDLE device, DWORD length, bool bySender) {
    // The sender that waits for its answer has finished writing its request.
    if (!bySender) {
        if (WaitTransmitIdle(5000))
            Log("WAIT_OBJECT_0 <" + Num(static_cast<long>(WAIT_OBJECT_0)) + ">");
        else
            Log("Ereignis TIMEOUT");
    }
    receive_.fill(0);
    if (messageEvent_ == nullptr) messageEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED request{};
    request.hEvent = messageEvent_;
    // Three bytes stand before the announced data, and the sum is rounded up to whole pieces. If
    // kPiece were 64, a length of 266 would need (269 + 63) / 64 = 5 reads.
    const DWORD pieces = (length + 3 + kPiece - 1) / kPiece;
    bool dropped = false;
    if (UsesRawChannel()) {
        std::array<BYTE, kPiece> spill{};
        for (DWORD i = 0; i < pieces && !dropped; ++i) {
            // An announced answer longer than the receive buffer is read to its end and refused.
            BYTE* place = i < kReceivePieces ? receive_.data() + i * kPiece : spill.data();
            int busy = 0;
            for (;;) {
                PutGuard(place);
                ResetEvent(request.hEvent);
                DWORD got = 0, error = 0;
                if (RawRead(device, place, kPiece, &got, &request)) {
                    Log("OK ");
                    break;
                }
                error = GetLastError();
                // When Complete fails it has replaced ERROR_IO_PENDING in error, so the tests
                // below judge the real cause.
                if (error == ERROR_IO_PENDING && Complete(device, request, got, error)) break;
                if (error == kErrorBusy && ++busy < kBusyRetries) {
                    PauseMs(1);
                    continue;
                }
                if (error == ERROR_INVALID_HANDLE || error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED) {
                    dropped = true;
                    break;
                }
                Log("#Fehler Read Thread - Last Error: <" + Num(static_cast<long>(error)) + ">");
                PauseMs(200);
                break;
            }
        }
    } else {
        // The older interface returns the whole answer in one call. The copy is cut to the shorter
        // of the two buffers.
        std::array<BYTE, 276> legacy{};
        PutGuard(legacy.data());
        DWORD returned = 0;
        if (RawControl(device, IOCTL_QEL_READ_BLOCK, legacy.data(), static_cast<DWORD>(legacy.size()),
                       legacy.data(), static_cast<DWORD>(legacy.size()), &returned, nullptr)) {
            Log("OK ");
            std::memcpy(receive_.data(), legacy.data(), std::min(legacy.size(), receive_.size()));
        } else {
            dropped = true;
        }
    }
    if (dropped) return;
    // Checked after reading, so the long answer is already out of the pipe and cannot be taken for
    // the start of the next one. The waiting sender is released because no block will reach it.
    if (pieces > kReceivePieces) {
        Log("## Fehler: Antwort l\xE4nger als der Empfangspuffer (" + Num(static_cast<long>(length)) + ") ##");
        ReleaseWaiter();
        return;
    }
    const BYTE nad = receive_[3], pcb = receive_[4];
    BYTE len = receive_[5];
    // Cuts the length byte to what lies behind the six leading bytes, so ReceiveBlock is not told
    // of data beyond the buffer. The cast loses nothing, as the new value is smaller than the old
    // byte.
    if (6u + len > receive_.size()) len = static_cast<BYTE>(receive_.size() - 6);
    const bool retransmit = pcb == 0x81 || pcb == 0x82 || pcb == 0x91 || pcb == 0x92;
    // During the opening resync these requests to repeat a block are dropped when the high half of
    // the address byte is 2. Transmission is marked idle, and the block does not reach
    // ReceiveBlock.
    if (resyncDuringInit_.load() && retransmit && ((nad & 0xF0) == 0x20)) {
        SetTransmitIdle();
        return;
    }
    ReceiveBlock(nad, pcb, len, receive_.data() + 6);
}

// ---- closing and dispatch by kind ----

void CCtApiBcsUsb::CloseNotice() {
    // Gives the interrupt thread up to 1000 pauses of 1 ms to get its request out before the
    // notice is written. If the thread is not running there is no wait.
    for (int i = 0; i < 1000 && ReadThreadRunning() && !interruptOutstanding_.load(); ++i) PauseMs(1);
    BYTE block[4] = {0xE2, 0xC1, 0x00, 0x00};
    WriteBlock(block, 3, FALSE);
}

void CCtApiBcsUsb::CloseDevice() { CloseDeviceOfKind(); }

// The notice has to go before CloseTransport, which takes away the device it is written to. Its
// result is not looked at, so a reader that no longer answers does not prevent closing.
bool CCtApiBcsUsb::CloseDeviceOfKind() {
    // Read once into a local, here and in the methods below, so that both tests see the same kind
    // even if detection changes it in between.
    const DWORD kind = kind_.load();
    if (IsBlockKind(kind)) {
        if (HasDevice()) CloseNotice();
        CloseTransport();
        return true;
    }
    if (CPlatformReader::IsPlatformKind(kind)) return platform_.ClosePlatformReader() != FALSE;
    // A kind never found (or still being found) has nothing this object could close.
    return false;
}

signed char CCtApiBcsUsb::TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                                      WORD& lenr) {
    const DWORD kind = kind_.load();
    if (IsBlockKind(kind)) return CCtApiBcsQelReader::TransmitRaw(dad, sad, command, lenc, response, lenr);
    if (CPlatformReader::IsPlatformKind(kind)) {
        // Starts as an error, so a platform reader that leaves the result untouched is not
        // reported as success.
        signed char result = ERR_HTSI;
        platform_.TransmitRaw(dad, sad, command, lenc, response, lenr, result);
        return result;
    }
    lenr = 0;
    return ERR_HTSI;
}

void CCtApiBcsUsb::TransmitRequest(CCtRequestObj& request) {
    const DWORD kind = kind_.load();
    if (IsBlockKind(kind)) {
        CCtApiBcsQelReader::TransmitRequest(request);
        return;
    }
    if (CPlatformReader::IsPlatformKind(kind)) {
        platform_.TransmitRequest(request);
        return;
    }
    // The request is completed even with no reader behind it: empty response, error result, and
    // the status that marks it as finished.
    request.SetResponseLength(0);
    request.SetResult(ERR_HTSI);
    request.SetStatus(kStatusComplete);
}

// Opening and closing are handled before the dispatch by kind, since opening is what finds the
// kind and closing must also give an answer when none was found.
BOOL CCtApiBcsUsb::HandleCtRequest(CCtRequestObj& request) {
    const BYTE cla = request.GetCla(), ins = request.GetIns(), p1 = request.GetP1();
    // OpenDevice detects the reader type first.
    if (cla == 0xFF && ins == 0xB0 && p1 == 0x01) return InternalInit(request);
    if (cla == 0xFF && ins == 0xB0 && p1 == 0x02) {
        if (CloseDeviceOfKind()) {
            Log("Internal Close OK");
            request.SetStatusOk();
        } else {
            Log("Internal Close FEHLER");
            request.SetStatus(0x6400);
        }
        // The call itself counts as carried out in both cases; a failed close shows only in the
        // status 0x6400.
        request.SetResult(CT_OK);
        return TRUE;
    }
    if (cla == 0x20 && (ins == 0x18 || ins == 0x19)) {
        request.ParseDataObjects();
        const CCtTLV* show = request.FindDataObject(0xF0);
        // Stays 1 when tag 0xF0 is missing or empty; otherwise its first byte decides. The request
        // is not finished here: it goes on to the dispatch below with the dialog setting in place.
        DWORD value = 1;
        if (show != nullptr && show->GetLength() > 0) {
            value = show->FirstByte(0);
            Log("Tag 0xF0 entdeckt: " + Num(static_cast<long>(value)));
        } else {
            Log("Tag 0xF0 nicht vorhanden");
        }
        SetShowDialog(value);
    }
    const DWORD kind = kind_.load();
    if (IsBlockKind(kind)) return CCtApiBcsQelReader::HandleCtRequest(request);
    if (CPlatformReader::IsPlatformKind(kind)) return platform_.HandleCtRequest(request);
    // Unlike the transmit methods, which return ERR_HTSI for an unknown kind, this one throws, so
    // callers have to expect the exception.
    ThrowExceptionExt(kInitNoDevice, "ReaderType", static_cast<LONG>(kind));
}
