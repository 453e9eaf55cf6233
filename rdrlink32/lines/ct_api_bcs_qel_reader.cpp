/*
 * Runs the block protocol between a card terminal call and the reader. The calling thread cuts its
 * command into numbered blocks, writes them and waits on changed_, while the read path hands over
 * what it received as a good block, a bad block or silence; these handlers fill the caller's
 * buffer, send replies and wake the caller. The mutex state_ guards sequence numbers, slots,
 * request and answer, and the write lock keeps a block's number and its writing together against a
 * restart. OpenDevice must succeed before an exchange; CloseTransport takes the handle away, ends
 * the read thread and then gives the device up.
 */
#include "rdrlink32/lines/ct_api_bcs_qel_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/data/exception_ext.h"
#include "common/data/file_version_info.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/base/ntstatus.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/message_box.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Deadlines are counted on the steady clock, so that setting the system time neither stretches nor
// cuts a wait. AtMs turns such a value back into a time point of the same clock.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

// How long the read path looks for the end of a write before it sleeps on it.
constexpr auto kIdleLook = std::chrono::microseconds(20);

SteadyClock::time_point AtMs(std::uint64_t ms) {
    return SteadyClock::time_point(std::chrono::milliseconds(ms));
}

// For the three bytes 2E E0 00 the result is CE, which goes out as the fourth byte. With no bytes
// the result is 0.
BYTE XorOf(const BYTE* bytes, DWORD count) {
    BYTE check = 0;
    for (DWORD i = 0; i < count; ++i) check ^= bytes[i];
    return check;
}

// The address 0x2E is left out on purpose: blocks with it are the reader's own events and
// ReceiveBlock handles them in a separate branch.
bool IsAnswerNad(BYTE nad) { return (nad >= 0x20 && nad <= 0x23) || nad == 0x2D; }
// Bit 4 names the block that is wanted: 0x81 and 0x82 ask for number 0, 0x91 and 0x92 for number
// 1.
bool IsRetransmitPcb(BYTE pcb) { return pcb == 0x81 || pcb == 0x82 || pcb == 0x91 || pcb == 0x92; }

std::string Num(long value) { return std::to_string(value); }

// The four parts of a file version, one byte each, most significant first.
DWORD PackedVersion(const std::string& path) {
    CFileVersionInfo info;
    VS_FIXEDFILEINFO fixed;
    if (!info.Load(path) || !info.GetFixedInfo(fixed)) return 0;
    return ((fixed.dwFileVersionMS >> 16) & 0xFF) << 24 | (fixed.dwFileVersionMS & 0xFF) << 16 |
           ((fixed.dwFileVersionLS >> 16) & 0xFF) << 8 | (fixed.dwFileVersionLS & 0xFF);
}

}  // namespace

CCtApiBcsQelReader::CCtApiBcsQelReader(ReaderId readerId) : CCtApiTcos(readerId) {}

CCtApiBcsQelReader::~CCtApiBcsQelReader() {
    // A back end closes its device in its own destructor; a read path left here is stopped.
    readStop_ = true;
    // Destroying a std::thread that is still joinable ends the process, so the thread has to be
    // joined before the members go.
    if (readThread_.joinable()) readThread_.join();
}

void CCtApiBcsQelReader::PauseMs(DWORD ms) { Sleep(ms); }

void CCtApiBcsQelReader::ResetTransportState() {
    std::lock_guard lock(state_);
    nextNs_ = 0;
    // The last number received is set to 1 so that the first block expected from the reader has
    // number 0.
    lastRxNs_ = 1;
    callerWaiting_ = false;
    awaitingAnswer_ = false;
    requestOutstanding_ = false;
    chainWaiting_ = false;
    answerComplete_ = chainAck_ = resyncDone_ = false;
    retry_ = 0;
    needResync_ = false;
    answerLost_ = false;
    for (Slot& slot : slots_) slot.Clear();
    request_ = {};
    answer_ = {};
    lastError_ = 0;
}

void CCtApiBcsQelReader::ClearRecords() {
    std::lock_guard lock(state_);
    request_ = {};
    answer_ = {};
}

void CCtApiBcsQelReader::SetTransmitIdle() {
    std::lock_guard lock(state_);
    transmitIdle_ = true;
    changed_.notify_all();
}

bool CCtApiBcsQelReader::WaitTransmitIdle(DWORD ms) {
    // The writer marks its write done microseconds after the write's own answer, which comes together
    // with the announcement of the reader's answer: a short look first spares a sleep and a wake-up,
    // the most expensive step of the exchange on a virtual machine. The processor is given up between
    // looks, so that a writer on this processor is not kept from running.
    const auto lookUntil = SteadyClock::now() + kIdleLook;
    while (!transmitIdle_.load() && SteadyClock::now() < lookUntil) std::this_thread::yield();
    std::unique_lock lock(state_);
    // The flag is tested again under the lock, so a writer that finishes between the short look
    // and the sleep is not missed. The result is false only when the write is still running after
    // the given time.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return transmitIdle_.load(); });
}

// Ends a caller's wait without an answer. The caller does not take this for success: WaitForRxData
// looks at the device and the answer's NAD afterwards.
void CCtApiBcsQelReader::ReleaseWaiter() {
    std::lock_guard lock(state_);
    SetAnswerCompleteLocked();
}

// Waits for an overlapped request until it ends, the stop event is set or the bound is over; stop
// may be null. On failure the error is WAIT_TIMEOUT, ERROR_OPERATION_ABORTED or the error of the
// transfer itself.
bool CCtApiBcsQelReader::CompleteOverlapped(HANDLE device, OVERLAPPED& request, HANDLE stop, DWORD boundMs,
                                            DWORD& transferred, DWORD& error) {
    // The request's event stands first because the lowest signalled index is reported: a transfer
    // that has ended counts as ended even when the stop event is set at the same time.
    HANDLE waits[2] = {request.hEvent, stop};
    const DWORD wait = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, boundMs);
    if (wait != WAIT_OBJECT_0) {
        CancelIoEx(device, &request);
        // Cancelling only asks for the end. The system may write to the OVERLAPPED and the buffer
        // until the event is set, so the cancelled request is given time to finish before the
        // caller gets them back.
        WaitForSingleObject(request.hEvent, kWriteLockMs);
        error = wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
        return false;
    }
    if (GetOverlappedResult(device, &request, &transferred, FALSE)) return true;
    error = GetLastError();
    return false;
}

// The caller must hold state_. The mark is set only while somebody waits for an answer; the
// notification goes out in any case, because chain, resync and transmit-idle waits sleep on the
// same condition.
void CCtApiBcsQelReader::SetAnswerCompleteLocked() {
    if (callerWaiting_) answerComplete_ = true;
    changed_.notify_all();
}

void CCtApiBcsQelReader::NotifyWaiters() {
    std::lock_guard lock(state_);
    changed_.notify_all();
}

void CCtApiBcsQelReader::WakeWaiters() {
    NotifyWaiters();
    // A caller that reads the port itself does not sleep on changed_, so the notification alone
    // would not reach it.
    WakeReadPathTurn();
}

// Lets the caller wait for the reader until untilMs, either by reading the port itself or by
// sleeping while the read thread reads. It can return early and without any result, so callers
// loop and test their condition and deadline again.
void CCtApiBcsQelReader::AwaitReader(std::unique_lock<std::mutex>& lock, std::uint64_t untilMs) {
    if (TakeReadPathTurn()) {
        // What the turn receives is handled by functions that take state_ themselves, so holding
        // it here would block the thread on itself.
        lock.unlock();
        RunReadPathTurn(untilMs);
        lock.lock();
        return;
    }
    changed_.wait_until(lock, AtMs(untilMs));
}

// Moves the silence deadline on. With silenceMs_ at 5000, a block heard 3000 ms into the wait puts
// the deadline at 8000 ms, so a slow exchange lives as long as the reader keeps talking.
void CCtApiBcsQelReader::NoteHeard() { lastHeardMs_ = NowMs(); }

// ---- write side ----

bool CCtApiBcsQelReader::LockWrite() {
    // The wait is bounded, so a stuck writer cannot hold others forever. After false the lock is
    // not held and UnlockWrite must not be called.
    return writeLock_.try_lock_for(std::chrono::milliseconds(kWriteLockMs));
}

void CCtApiBcsQelReader::UnlockWrite() { writeLock_.unlock(); }

// Completes a block before it is written. The length counts NAD, PCB, LEN and INF but not the
// check byte, so the buffer needs room for one byte more than length.
bool CCtApiBcsQelReader::PrepareBlock(BYTE* block, DWORD length, BOOL keep) {
    if (length < 3 || length > kSlotSize) return false;
    if (keep) {
        std::lock_guard lock(state_);
        // The copy is made before the check byte is added: slots hold blocks without it, and it is
        // computed anew at each sending. This lets OnResyncResponse change a PCB in a slot without
        // further repair.
        std::memcpy(slots_[nextNs_].bytes.data(), block, length);
    }
    block[length] = XorOf(block, length);
    // With the switch on, each block waits for the user: No refuses it, Cancel resets the reader
    // and asks again about the same block.
    while (msgBoxOnPktSend_ != 0) {
        const std::string text = "Folgender Block wird gesendet\n<" + HexBytes(block, length + 1) + ">";
        const int answer = MessageBoxA(nullptr, text.c_str(), "", MB_YESNOCANCEL | MB_ICONINFORMATION);
        if (answer == IDNO) return false;
        if (answer != IDCANCEL) break;  // Yes, or no box could be shown: the block goes out
        HardwareReset(FALSE);
    }
    return true;
}

// Builds a block without INF, three bytes with LEN 0. The check byte is not part of it and is not
// counted in length.
CCtApiBcsQelReader::PendingWrite CCtApiBcsQelReader::ShortBlock(BYTE nad, BYTE pcb, bool keep) {
    PendingWrite write;
    write.bytes[0] = nad;
    write.bytes[1] = pcb;
    write.bytes[2] = 0;
    write.length = 3;
    write.keep = keep;
    write.valid = true;
    return write;
}

void CCtApiBcsQelReader::WriteReply(PendingWrite& reply) {
    // A reply that was never filled in is skipped, so ReceiveBlock can call this in every case. It
    // must run without state_ held, since PrepareBlock takes that lock for a block to be kept.
    if (!reply.valid) return;
    PauseMs(kReplyPauseMs);
    WriteBlock(reply.bytes.data(), reply.length, reply.keep ? TRUE : FALSE);
}

// ---- send side ----

signed char CCtApiBcsQelReader::TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                                            WORD& lenr) {
    // The addresses are copies here, so the exchange of DAD and SAD that Transmit makes on success
    // does not reach the caller.
    return Transmit(GetCtn(), dad, sad, lenc, command, lenr, response);
}

void CCtApiBcsQelReader::TransmitRequest(CCtRequestObj& request) {
    request.RestoreResponseLength();
    BYTE dad = request.GetDad(), sad = request.GetSad();
    // The length goes in as the room in the response buffer and comes back as the number of bytes
    // received.
    WORD length = request.GetBufferSize();
    const signed char result =
        Transmit(request.GetCtn(), dad, sad, request.GetCommandLength(), request.GetCommand(), length,
                 request.GetResponse());
    request.CompleteExchange(result, length, dad, sad);
}

// Runs one whole exchange: restart if the last one failed, send, wait, hand over the result. On
// entry lenr is the room in response; on return it is the answer's length, 0 after any failure.
// DAD and SAD change only on success.
signed char CCtApiBcsQelReader::Transmit(WORD ctn, BYTE& dad, BYTE& sad, WORD lenc, const BYTE* command,
                                         WORD& lenr, BYTE* response) {
    (void)ctn;
    // Held until the answer is there, because there is only one request_ and one answer_ record
    // for all callers. Code that holds it must not start another exchange.
    std::lock_guard exchange(transmit_);
    if (!HasDevice()) {
        Log("#Warnung: Kein Kontextfile (Kein CT_INIT () ?\?\?\?)");
        lenr = 0;
        return ERR_INVALID;
    }
    signed char result = ERR_TRANS;
    // The result set here counts only for an empty command, which returns just below. With a
    // command the exchange goes on, and its outcome replaces this value.
    if (dad != 0 && dad != 1 && dad != 3 && dad != 13) {
        Log("#Warnung: Keine g\xFCltige DAD, aber kein Abbruch");
        result = ERR_INVALID;
    }
    if (lenc == 0) {
        lenr = 0;
        return result;
    }
    bool resync = false;
    {
        std::lock_guard lock(state_);
        resync = needResync_;
        if (resync) {
            // The reader may still hold the abandoned exchange: both sides start again from 0.
            for (Slot& slot : slots_) slot.Clear();
        }
    }
    if (resync) {
        Log("Resync nach gescheitertem Austausch");
        // Called without state_ held: the read path needs that lock to note the reader's answer,
        // for which this call waits. If none comes, needResync_ stays set and the next exchange
        // tries again before it sends anything.
        const bool synced = Resync(TRUE) != 0;
        std::lock_guard lock(state_);
        needResync_ = !synced;
        if (!synced) {
            lenr = 0;
            return ERR_TRANS;
        }
    }
    {
        std::lock_guard lock(state_);
        request_.remaining = lenc;
        request_.sent = 0;
        // DAD 1 and SAD 2 give the NAD 0x12.
        request_.nad = static_cast<BYTE>(dad * 16 + sad);
        // For NAD 0xE2 the first command byte is itself the PCB of a three-byte block; the rest of
        // the command is not sent.
        request_.sBlockPcb = request_.nad == 0xE2 ? command[0] : 0;
        // The records point into the caller's buffers and copy nothing, so both buffers must stay
        // valid until the records are cleared at the end of the exchange.
        request_.command = command;
        answer_ = {};
        answer_.capacity = lenr;
        answer_.buffer = response;
        answerComplete_ = false;
        answerLost_ = false;
        // Holds back a read path that waits for transmit-idle until the request is out and the
        // caller is ready for the answer.
        transmitIdle_ = false;
        lastHeardMs_ = NowMs();
    }
    lenr = 0;
    if (!SendRequest()) {
        Log("SR-FEHLER");
        SetTransmitIdle();
        std::lock_guard lock(state_);
        // How much of the request reached the reader is unknown after a failed send, so the next
        // exchange starts with a resynchronisation.
        needResync_ = true;
        request_ = {};
        answer_ = {};
        return ERR_CT;
    }
    const bool answered = WaitForRxData();
    std::lock_guard lock(state_);
    // An answer that is too long was still received to its end, so both sides are in step and no
    // resynchronisation is asked for. The length stays 0.
    if (answered && answer_.overflow) {
        Log("## Fehler: Antwort l\xE4nger als der Puffer (" + Num(static_cast<long>(answer_.capacity)) + ") ##");
        result = ERR_MEMORY;
    } else if (answered) {
        // The answer travels the other way. A request from 2 to 1 (0x12) is answered with NAD
        // 0x21, and the caller gets DAD 2 and SAD 1.
        dad = sad;
        sad = answer_.nad & 0x0F;
        lenr = static_cast<WORD>(answer_.received);
        result = CT_OK;
    } else {
        Log(" ## Antwort Leser:<FEHLER>");
        needResync_ = true;
        result = ERR_TRANS;
    }
    // Clears the pointers under the lock before the caller gets its buffers back. A block that
    // arrives late finds a null buffer and copies nothing.
    request_ = {};
    answer_ = {};
    return result;
}

// Sends the whole request and returns true when an answer can be expected. It clears request_ in
// every case, since nothing is left to send afterwards.
bool CCtApiBcsQelReader::SendRequest() {
    BYTE sBlockPcb = 0;
    {
        std::lock_guard lock(state_);
        sBlockPcb = request_.sBlockPcb;
    }
    if (sBlockPcb != 0) {
        PendingWrite block = ShortBlock(0xE2, sBlockPcb, false);
        {
            std::lock_guard lock(state_);
            // While the write runs, the block stands in the slot where Retransmission looks for
            // S-blocks. It has no sequence number, so nextNs_ does not move and the slot is
            // emptied again afterwards.
            std::memcpy(slots_[nextNs_].bytes.data(), block.bytes.data(), 3);
        }
        const bool written = WriteBlock(block.bytes.data(), 3, FALSE) != 0;
        std::lock_guard lock(state_);
        slots_[nextNs_].Clear();
        request_ = {};
        return written;
    }
    int result = 0;
    // One block per turn. The record is read again under the lock each time, because
    // CloseTransport may clear it meanwhile; remaining is then 0 and the loop ends.
    for (;;) {
        {
            std::lock_guard lock(state_);
            if (request_.remaining == 0 || result != 0) break;
        }
        result = SendRequestToReader();
    }
    std::lock_guard lock(state_);
    chainWaiting_ = false;
    request_ = {};
    // Code 2 is a success as well: the reader answered before the chain was complete, and the
    // answer is already being collected.
    return result == 0 || result == 2;
}

// Sends the next block and, if more follow, waits for its acknowledgement. Returns 0 to go on, 1
// when the write failed, 2 when the reader answered within the chain, 3 when it stayed silent, 4
// when the wait broke off.
int CCtApiBcsQelReader::SendRequestToReader() {
    PendingWrite block;
    bool chained = false;
    BYTE len = 0;
    BYTE slotIndex = 0;
    // The sequence number is taken and the block written under one hold of the write lock, so that
    // a resynchronisation the read path answers meanwhile comes wholly before or after it.
    const bool locked = LockWrite();
    {
        std::lock_guard lock(state_);
        requestOutstanding_ = true;
        const DWORD n = maxFrameLen_;
        BYTE pcb = 0;
        // With maxFrameLen_ at 254 and number 0 next, 600 bytes go out as 254 with PCB 0x20, 254
        // with 0x60 and 92 with 0x00. A rest of exactly maxFrameLen_ bytes is the last block and
        // is not chained.
        if (request_.remaining > n) {
            chained = true;
            chainWaiting_ = true;
            chainAck_ = false;
            len = static_cast<BYTE>(n);
            pcb = nextNs_ ? 0x60 : 0x20;
        } else {
            chainWaiting_ = false;
            len = static_cast<BYTE>(request_.remaining & 0xFF);
            pcb = nextNs_ ? 0x40 : 0x00;
        }
        slotIndex = nextNs_;
        Slot& slot = slots_[slotIndex];
        slot.bytes[0] = request_.nad;
        slot.bytes[1] = pcb;
        slot.bytes[2] = len;
        std::memcpy(slot.bytes.data() + 3, request_.command + request_.sent, len);
        std::memcpy(block.bytes.data(), slot.bytes.data(), 3u + len);
        answerComplete_ = false;
        // The sequence number moves on before the block leaves, so that an answer that comes at
        // once already finds the block in the slot "just sent".
        nextNs_ ^= 1;
        awaitingAnswer_ = true;
    }
    int result = 0;
    // The block is not to be kept again: it already stands in its slot, and PrepareBlock would
    // copy it to slots_[nextNs_], which is the other slot by now.
    const bool written = locked && WriteBlock(block.bytes.data(), 3u + len, FALSE);
    if (locked) UnlockWrite();
    if (written) {
        if (chained) {
            // The read path has to run now, or the acknowledgement would never be handled. The
            // flag is taken back after the wait, before the next block of the chain is prepared.
            SetTransmitIdle();
            result = WaitAcknowledge() ? 0 : 4;
            if (result == 0) {
                const DWORD error = lastError_.load();
                if (error == kTransferTimeout) {
                    result = 3;
                } else if (error == kTransferAnswerWhileChaining) {
                    result = 2;
                    // The code only carried the news that an answer came early. Left standing, it
                    // would be logged as an error below and cost a pause.
                    lastError_ = 0;
                } else if (error != 0) {
                    Log("## FEHLER Chaining: Warten auf Leserantwort beendet (LastError <" + Hex8(error) + ">");
                    result = 4;
                }
            }
            std::lock_guard lock(state_);
            transmitIdle_ = false;
        }
    } else {
        Log("## Fehler: Schreiben des Pakets gescheitert ##");
        std::lock_guard lock(state_);
        // The block never left, so its number is free again; otherwise the next block would skip a
        // number the reader still expects.
        if (nextNs_ != slotIndex) nextNs_ = slotIndex;
        awaitingAnswer_ = false;
        result = 1;
    }
    if (lastError_.load() != 0) {
        Log("SendRequestToReader: Last Error: <" + Hex8(lastError_.load()) + "> -> Abbruch");
        PauseMs(kErrorPauseMs);
    }
    std::lock_guard lock(state_);
    // The smaller value is taken because CloseTransport may have cleared the record during the
    // write. With remaining 0 and len 254 a plain subtraction would wrap to a huge count.
    const DWORD step = request_.remaining < len ? request_.remaining : len;
    request_.remaining -= step;
    request_.sent += step;
    return result;
}

// Waits for the acknowledgement of a chained block. Silence also returns true, with
// kTransferTimeout in lastError_, and the caller has to look there; false means that the read path
// or the device is gone.
bool CCtApiBcsQelReader::WaitAcknowledge() {
    std::unique_lock lock(state_);
    lastHeardMs_ = NowMs();
    for (;;) {
        if (chainAck_) {
            chainAck_ = false;
            return true;
        }
        if (readEnded_.load() || !HasDevice()) {
            lastError_ = kTransferChainWaitFailed;
            Log("## FEHLER Chaining: Warten auf Leserantwort beendet <FEHLER>");
            return false;
        }
        // Computed anew on each turn, since each block received moves lastHeardMs_ on.
        const std::uint64_t deadline = lastHeardMs_ + silenceMs_.load();
        if (NowMs() >= deadline) {
            Log("## FEHLER Chaining: keine Best\xE4tigung des Lesers");
            lastError_ = kTransferTimeout;
            return true;
        }
        AwaitReader(lock, deadline);
    }
}

// Waits for the last block of the answer and returns true only when one has arrived whole or
// overflowed the buffer, which the caller tests itself.
bool CCtApiBcsQelReader::WaitForRxData() {
    {
        std::lock_guard idle(state_);
        // Both flags change under one lock. The last block marks the answer complete only while
        // callerWaiting_ is set, so a read path released by transmit-idle must find it set
        // already.
        callerWaiting_ = true;
        transmitIdle_ = true;
    }
    // The read path may be waiting for the write to end: woken once the lock is free, so that it
    // does not wake only to wait for the lock.
    changed_.notify_all();
    std::unique_lock lock(state_);
    lastHeardMs_ = NowMs();
    bool timedOut = false;
    while (!answerComplete_ && !answerLost_ && !readEnded_.load()) {
        const std::uint64_t deadline = lastHeardMs_ + silenceMs_.load();
        if (NowMs() >= deadline) {
            timedOut = true;
            break;
        }
        AwaitReader(lock, deadline);
    }
    answerComplete_ = false;
    callerWaiting_ = false;
    // Tested before the others, because giving up on an answer sets the complete mark too, merely
    // to wake this wait.
    if (answerLost_) {
        answerLost_ = false;
        Log("## Fehler: Antwort des Lesers verloren (Resync) ##");
        return false;
    }
    if (timedOut) {
        lastError_ = kTransferTimeout;
        Log("## Fehler: Leser antwortet nicht (" + Num(static_cast<long>(silenceMs_.load())) + " ms) ##");
        return false;
    }
    if (!HasDevice()) return false;
    // A read path that ended after it delivered the last block does not spoil the exchange; only
    // an answer without a NAD is lost.
    if (readEnded_.load() && answer_.nad == 0) {
        Log("## Fehler: Request <UNKNOWN> ##");
        return false;
    }
    // The NAD is filled in with the last block only. It is still 0 when the wait was ended by
    // silence, an unknown block or ReleaseWaiter.
    if (answer_.nad == 0) {
        Log("WaitForRxData NAD=<0x00> - FEHLER");
        return false;
    }
    return true;
}

// ---- receive side ----

void CCtApiBcsQelReader::ReceiveBlock(BYTE nad, BYTE pcb, BYTE len, const BYTE* inf) {
    // What to do is decided under state_ and collected in these variables. The writing and the
    // callbacks follow after the lock is released, because several of those functions take state_
    // themselves and it cannot be locked twice by one thread.
    PendingWrite reply;
    bool giveUp = false;
    bool resyncResponse = false;
    int cardEvent = -1;
    DWORD keyWord = 0;
    {
        std::unique_lock lock(state_);
        lastError_ = 0;
        NoteHeard();
        if (IsAnswerNad(nad) && (pcb == 0x80 || pcb == 0xA0)) {
            awaitingAnswer_ = false;
            retry_ = 0;
            requestOutstanding_ = false;
            // Bit 5 is the number the reader expects next: 0xA0 sets it to 1, 0x80 to 0.
            nextNs_ = (pcb >> 5) & 1;
            if (chainWaiting_) {
                Log("Read: Chaining aktiv -> best\xE4tigen");
                chainAck_ = true;
            }
        } else if (IsAnswerNad(nad) && IsRetransmitPcb(pcb)) {
            Retransmission(nad, pcb, lock, reply, giveUp);
        } else if (IsAnswerNad(nad) && (pcb == 0x00 || pcb == 0x40 || pcb == 0x20 || pcb == 0x60)) {
            awaitingAnswer_ = false;
            const BYTE ns = (pcb >> 6) & 1;
            // Numbers alternate, so the same number twice means that the block between is missing.
            // After a second block 0 the request is 0x81 | 1 << 4 = 0x91, which asks for number 1.
            // The block at hand is dropped and the caller waits on.
            if (DetectsLostBlocks() && ns == lastRxNs_) {
                Log("# Warnung: Read - Ein Paket verloren -> Paket Neu anfordern#");
                reply = ShortBlock(0x12, static_cast<BYTE>(0x81 | (ns ^ 1) << 4), false);
            } else {
                // The first block of an answer proves that the reader has the request. The sent
                // block is therefore dropped from its slot and can no longer be repeated.
                if (answer_.received == 0) {
                    requestOutstanding_ = false;
                    retry_ = 0;
                    slots_[nextNs_ ^ 1].Clear();
                }
                const bool more = (pcb & 0x20) != 0;
                if (more) reply = ShortBlock(0x12, ns ? 0xA0 : 0x80, true);
                if (chainWaiting_) {
                    // The reader answers before it has the whole command. The code makes
                    // SendRequestToReader return 2, so the rest of the chain is not sent.
                    lastError_ = kTransferAnswerWhileChaining;
                    chainAck_ = true;
                }
                lastRxNs_ = ns;
                if (answer_.buffer != nullptr) {
                    // With room for 256 bytes and 254 received, a block of 10 does not fit and is
                    // left out whole. The chain is still acknowledged to its end, so that the
                    // reader finishes its answer.
                    if (answer_.received + len <= answer_.capacity) {
                        std::memcpy(answer_.buffer + answer_.received, inf, len);
                        answer_.received += len;
                    } else {
                        answer_.overflow = true;
                    }
                }
                // Only the last block completes the answer. Setting the NAD earlier would let
                // WaitForRxData take a part for the whole.
                if (!more) {
                    answer_.nad = nad;
                    answer_.pcb = pcb;
                    if (callerWaiting_) answerComplete_ = true;
                }
            }
        } else if (IsAnswerNad(nad)) {
            Log("## Fehler - Unbekanntes Paket empfangen NAD:<" + Hex8(pcb) + "> ##");
            // The caller is woken but gets no answer: the NAD is still 0, so its exchange fails
            // and the next one resynchronises.
            SetAnswerCompleteLocked();
        } else if (nad == 0x2E) {
            switch (pcb) {
                case 0x81:
                case 0x82:
                case 0x91:
                case 0x92:
                    Retransmission(nad, pcb, lock, reply, giveUp);
                    break;
                case 0xC0:
                    // Both sides start again. A caller waiting for its answer waits on: the reader
                    // may have run the command, and its answer comes after this request (a caller
                    // released here would report a command the card ran as failed).
                    lastError_ = kTransferResync;
                    reply = ShortBlock(0xE2, 0xE0, false);
                    resyncResponse = true;
                    break;
                // The reader's answer to our own request 0xC0. Nothing is sent back;
                // OnResyncResponse runs after the lock is released.
                case 0xE0:
                    resyncResponse = true;
                    break;
                // The caller is not released here. The block has already moved the silence
                // deadline on, so the reader can prolong the wait by sending it again.
                case 0xC3:
                    reply = ShortBlock(0xE2, 0xE3, true);
                    break;
                case 0xC4:
                case 0xF4:
                    // Acknowledged only while a request is still unanswered; the key itself is
                    // passed on in either case.
                    if (requestOutstanding_) reply = ShortBlock(0xE2, 0xE4, true);
                    Log(pcb == 0xC4 ? "## NUM Taste Gedr\xFC"
                                      "ckt ##"
                                    : "## FUNC Taste Gedr\xFC"
                                      "ckt ##");
                    keyWord = pcb == 0xC4 ? 0x10100000 : 0x10100002;
                    break;
                case 0xE5:
                case 0xE6:
                case 0xF5:
                case 0xF6: {
                    // 0xE5 and 0xE6 report a card put in, 0xF5 and 0xF6 one taken out. Those
                    // ending in 5 want an acknowledgement, and both are answered with 0xD5.
                    const bool inserted = pcb == 0xE5 || pcb == 0xE6;
                    const bool wanted = pcb == 0xE5 || pcb == 0xF5;
                    Log(std::string(inserted ? "## Card Status <eingef\xFChrt>  ACK: <" : "## Card Status <entfernt> ACK: <") +
                        (wanted ? "1" : "0") + ">##");
                    cardEvent = inserted ? 1 : 0;
                    if (wanted && requestOutstanding_) reply = ShortBlock(0xE2, 0xD5, true);
                    break;
                }
                default:
                    Log("## Leser liefert unbekanntes Event (2E) ##");
                    SetAnswerCompleteLocked();
                    break;
            }
        } else {
            Log("## Leser liefert unbekanntes Event (SONST) ##");
            SetAnswerCompleteLocked();
        }
        // Waiters are woken once the lock is free, so that the caller does not wake only to wait for it.
        lock.unlock();
        changed_.notify_all();
    }
    if (cardEvent >= 0) CardStatusChanged(cardEvent);
    if (keyWord != 0) SendKeyToPipe(keyWord);
    if (resyncResponse && reply.valid) {
        // The reader asked: it hears the answer, then this side starts again, under one hold of the
        // write lock. A request block (its sequence number taken under the same lock) goes either
        // before both, counted by both sides as sent before the restart, or after both.
        PauseMs(kReplyPauseMs);
        const bool locked = LockWrite();
        WriteBlock(reply.bytes.data(), reply.length, reply.keep ? TRUE : FALSE);
        OnResyncResponse();
        if (locked) UnlockWrite();
        // The reply is already out, so the common WriteReply below must not send it a second time.
        reply.valid = false;
    } else if (resyncResponse) {
        OnResyncResponse();
    }
    WriteReply(reply);
    // The resynchronisation does not wait for its answer: this code runs on the path that would
    // have to receive it.
    if (giveUp) {
        SetClockRate(TRUE);
        Resync(FALSE);
    }
}

// Prepares the block the reader asks to have repeated. The caller must hold state_ and send the
// reply after releasing it; nothing to repeat leaves the reply invalid.
void CCtApiBcsQelReader::Retransmission(BYTE nad, BYTE pcb, std::unique_lock<std::mutex>& lock, PendingWrite& reply,
                                        bool& giveUp) {
    (void)lock;
    ++retry_;
    lastError_ = kTransferRetransmit;
    Log("## Warning: <Anfrage Retransmit> - Try: <" + Num(retry_) + "> NAD: <" + Hex8(nad) + "> PCB: <" + Hex8(pcb) +
        "> ");
    // Three requests in a row are served and the fourth gives up. The count starts again once the
    // reader acknowledges a block, begins an answer or resynchronises.
    if (retry_ > 3) {
        Log("Sende letztes Paket NICHT nochmal");
        if (awaitingAnswer_ || callerWaiting_) {
            needResync_ = true;
            answerLost_ = true;
        }
        SetAnswerCompleteLocked();
        giveUp = true;
        return;
    }
    if (nad != 0x2E) {
        // PCB 0x91 gives index 1 and 0x81 gives index 0, the slot of that sequence number.
        const BYTE index = (pcb >> 4) & 1;
        const Slot& slot = slots_[index];
        if (slot.Empty()) return;
        Log("Sende letztes Paket nochmal");
        std::memcpy(reply.bytes.data(), slot.bytes.data(), slot.Length());
        reply.length = slot.Length();
        reply.keep = false;
        reply.valid = true;
        // After repeating block 1 the next number is 0, as it was after the first sending. If the
        // other slot holds an S-block, nextNs_ stays, since S-blocks are looked up through it.
        if (!slots_[index ^ 1].IsSBlock()) nextNs_ = index ^ 1;
        return;
    }
    // Requests from address 0x2E concern S-blocks, which have no number; the kept one stands in
    // the slot of the next number.
    const Slot& slot = slots_[nextNs_];
    if (!slot.IsSBlock()) return;
    std::memcpy(reply.bytes.data(), slot.bytes.data(), slot.Length());
    reply.length = slot.Length();
    reply.keep = false;
    reply.valid = true;
}

// Handles a block that arrived damaged: asks for it again up to three times, and on the fourth
// failure lowers the clock and restarts the protocol. The same counter serves Retransmission, so
// faults in both directions add up.
void CCtApiBcsQelReader::ReceiveBadBlock(bool lowerClock) {
    BYTE expected = 0;
    bool giveUp = false;
    {
        std::lock_guard lock(state_);
        ++retry_;
        giveUp = retry_ > 3;
        if (giveUp) {
            lastError_ = kTransferResync;
            // What the reader answered is not coming whole: the caller is released at once rather
            // than at the end of the silence bound.
            if (awaitingAnswer_ || callerWaiting_) {
                needResync_ = true;
                answerLost_ = true;
            }
            SetAnswerCompleteLocked();
        } else {
            lastError_ = kTransferRetransmit;
            // The missing block has the number after the last good one. With lastRxNs_ at 1 that
            // is 0 and the request is 0x81; with 0 it is 1 and the request is 0x91.
            expected = static_cast<BYTE>(lastRxNs_ ^ 1);
        }
    }
    if (giveUp) {
        SetClockRate(TRUE);
        Resync(FALSE);
        return;
    }
    if (lowerClock) SetClockRate(TRUE);
    lastError_ = kTransferRetransmit;
    PendingWrite reply = ShortBlock(0x12, static_cast<BYTE>(0x81 | expected << 4), false);
    WriteReply(reply);
}

// Handles a read that ended without a block. A waiting caller is released in any case and fails
// for want of a NAD; only when an answer was due is the protocol restarted as well.
void CCtApiBcsQelReader::ReceiveNothing() {
    bool resync = false;
    {
        std::lock_guard lock(state_);
        SetAnswerCompleteLocked();
        if (!awaitingAnswer_) return;
        lastError_ = kTransferTimeout;
        if (chainWaiting_) {
            Log("Chaining OK");
            // Wakes WaitAcknowledge, but not as a success: lastError_ holds kTransferTimeout, so
            // SendRequestToReader returns 3 and the chain ends.
            chainAck_ = true;
        }
        Log("TIMEOUT - Resync and Continue!");
        awaitingAnswer_ = false;
        resync = true;
    }
    if (resync) Resync(FALSE);
}

// ---- resynchronisation, clock, reset, close ----

BOOL CCtApiBcsQelReader::Resync(BOOL wait) {
    Log("# Warning: Request Resync #");
    {
        std::lock_guard lock(state_);
        // Cleared before the request is written, because the answer may arrive before this thread
        // begins to wait and would otherwise be wiped out.
        resyncDone_ = false;
    }
    PendingWrite block = ShortBlock(0xE2, 0xC0, false);
    bool ok = WriteBlock(block.bytes.data(), 3, FALSE) != 0;
    if (ok && wait) {
        std::unique_lock lock(state_);
        // The time runs from this fixed start. Other blocks from the reader do not prolong it,
        // unlike the wait for an answer.
        const std::uint64_t start = NowMs();
        // A read path that has ended brings no answer.
        while (!resyncDone_ && !readEnded_.load()) {
            const std::uint64_t deadline = start + resyncWaitMs_.load();
            if (NowMs() >= deadline) break;
            AwaitReader(lock, deadline);
        }
        ok = resyncDone_;
        resyncDone_ = false;
    }
    Log(ok ? "Resync OK" : "### Resync FEHLER ###");
    // Without waiting, TRUE says only that the request was written, not that the reader took part.
    return ok ? TRUE : FALSE;
}

// Puts this side back to the start of the numbering, once the reader has answered our request or
// we have answered its own. A request block still unanswered is kept as number 0, so that the
// reader can ask for it again.
void CCtApiBcsQelReader::OnResyncResponse() {
    std::lock_guard lock(state_);
    if (!slots_[nextNs_].IsSBlock()) slots_[nextNs_].Clear();
    const Slot other = slots_[nextNs_ ^ 1];
    if (!other.Empty()) {
        slots_[0] = other;
        // Clears the number bit: PCB 0x40 becomes 0x00 and 0x60 becomes 0x20, with the chaining
        // bit left as it was.
        slots_[0].bytes[1] &= static_cast<BYTE>(~0x40);
        nextNs_ = 1;
    } else {
        nextNs_ = 0;
    }
    slots_[nextNs_].Clear();
    retry_ = 0;
    lastRxNs_ = 1;
    // Set last, under the same lock, so that a waiting Resync goes on only when slots and numbers
    // are in order.
    resyncDone_ = true;
    changed_.notify_all();
}

// Sends a control code to the driver and returns 0 or an NTSTATUS value. Only the overlapped form
// brings the driver's own status; the plain form reports any failure as STATUS_UNSUCCESSFUL.
DWORD CCtApiBcsQelReader::DriverControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                        DWORD& returned, bool overlapped) {
    returned = 0;
    HANDLE device = GetDevice();
    if (device == nullptr) return static_cast<DWORD>(STATUS_INVALID_HANDLE);
    if (!overlapped) {
        const BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
        return ok ? 0 : static_cast<DWORD>(STATUS_UNSUCCESSFUL);
    }
    OVERLAPPED request{};
    // Each call has its own event. Without one the wait would watch the device handle, which other
    // transfers on it signal too.
    request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD status = 0;
    if (!DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &returned, &request)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            // Waits without a time limit, since request and buffers lie on the stack and must
            // outlive the transfer.
            GetOverlappedResult(device, &request, &returned, TRUE);
            status = static_cast<DWORD>(request.Internal);
        } else {
            status = request.Internal != 0 ? static_cast<DWORD>(request.Internal)
                                           : static_cast<DWORD>(STATUS_UNSUCCESSFUL);
        }
    }
    if (request.hEvent != nullptr) CloseHandle(request.hEvent);
    return status;
}

// Gets the handle as a parameter because it has already left the object by then. The close code's
// result is ignored: the handle is closed in either case.
void CCtApiBcsQelReader::ReleaseDevice(HANDLE device) {
    BYTE in[8] = {}, out[8] = {};
    DWORD returned = 0;
    DeviceIoControl(device, IOCTL_QEL_CLOSE, in, sizeof in, out, sizeof out, &returned, nullptr);
    CloseHandle(device);
}

BOOL CCtApiBcsQelReader::SetClockRate(BOOL lower) {
    Log(lower ? "#Warnung: Erniedrige Takt" : "#Warnung: Erh\xF6he Takt");
    const DWORD in = lower ? 0 : 1;
    BYTE out[8] = {};
    DWORD returned = 0;
    const DWORD status = DriverControl(IOCTL_QEL_CLOCK_RATE, &in, sizeof in, out, sizeof out, returned, true);
    BOOL ok = FALSE;
    if (status == 0) {
        Log("Setzten der Taktrate OK");
        ok = TRUE;
    } else if (status == kStatusClockRateLimit) {
        Log("##FEHLER: Niedrigste/H\xF6" "chste Taktrate erreicht -> Abbruch");
    } else {
        Log("##FEHLER: Unbekannter Fehler beim Setzten der Taktrate(" + Hex8(status) + ")");
    }
    // Transfers counted at the old rate say nothing about the new one. The count starts afresh
    // after a failed change as well.
    errorRate_.Reset();
    return ok;
}

BOOL CCtApiBcsQelReader::HardwareReset(BOOL suspend) {
    Log("HW Reset - ");
    if (!HasDevice()) {
        Log("Kein Device!");
        return FALSE;
    }
    // The read path pauses at its gate (it is never suspended from outside).
    std::unique_lock<std::mutex> gate(readGate_, std::defer_lock);
    // With suspend the read path is kept out for the whole reset; the gate opens again when this
    // function returns.
    if (suspend) gate.lock();
    BYTE in[8] = {}, out[8] = {};
    DWORD returned = 0;
    const DWORD status = DriverControl(IOCTL_QEL_HARDWARE_RESET, in, sizeof in, out, sizeof out, returned, true);
    // The driver must succeed and return no output; any bytes returned count as a failure, and the
    // numbering then stays as it was.
    if (status != 0 || returned != 0) return FALSE;
    std::lock_guard lock(state_);
    nextNs_ = 0;
    lastRxNs_ = 1;
    callerWaiting_ = false;
    return TRUE;
}

void CCtApiBcsQelReader::StartReadThread(std::function<void()> body) {
    // An earlier thread is waited for, not stopped, so readStop_ must already be set if it still
    // runs. The read thread must not call this, as it would wait for itself.
    if (readThread_.joinable()) readThread_.join();
    readStop_ = false;
    readEnded_ = false;
    readThread_ = std::thread([this, body = std::move(body)] {
        body();
        // The end is marked under the lock, so that a caller cannot test readEnded_, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(state_);
        readEnded_ = true;
        SetAnswerCompleteLocked();
        changed_.notify_all();
    });
}

void CCtApiBcsQelReader::CloseTransport() {
    // The handle leaves the object first, so that neither thread starts anything new on it; the
    // read path is asked to stop and joined while the handle is still valid for its cancellations;
    // only then is the device given up.
    HANDLE device = TakeDevice();
    // A waiting caller wakes, finds no device and fails its exchange instead of sitting out the
    // silence bound.
    if (device != nullptr) ReleaseWaiter();
    readStop_ = true;
    WakeReadPath();
    // A thread cannot join itself, so a close that comes from the read thread goes on without
    // waiting.
    if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) readThread_.join();
    if (device != nullptr) ReleaseDevice(device);
    std::lock_guard lock(state_);
    for (Slot& slot : slots_) slot.Clear();
    request_ = {};
    answer_ = {};
}

// Returns TRUE or throws; there is no FALSE. With a retry count of 5 and a delay of 500 ms there
// are six tries and five pauses, 2500 ms of waiting in all, before the exception.
BOOL CCtApiBcsQelReader::OpenDevice() {
    FileSystem().SetOwnerReader(this);
    DWORD failures = 0;
    for (;;) {
        const signed char result = ReaderInit(GetCtn(), GetPort());
        if (result == CT_OK) return TRUE;
        Log("#FEHLER: ReaderInit Failed ! (Try: " + Num(static_cast<long>(failures)) + ")");
        ++failures;
        if (failures > InitRetryCount()) ThrowExceptionExt(kInitNoDevice, "ReaderInit", result);
        PauseMs(InitRetryDelay());
    }
}

// ---- versions and vendor requests ----

DWORD CCtApiBcsQelReader::GetDriverFileVersion() {
    // The driver is the library the system's kernel loaded for it, wherever the installation put it;
    // with none running, the driver file below the system folder.
    std::string file;
    if (platform::client::QueryDriverFile(GetDriverName(), file) == ERROR_SUCCESS && !file.empty())
        return PackedVersion(file);
    return PackedVersion(std::string(platform::kSystemFolder) + "\\" + GetDriverName());
}

std::array<BYTE, 8> CCtApiBcsQelReader::GetVersionHead() {
    std::array<BYTE, 8> head{};
    // This library's own file: the loaded object that holds this code, wherever it was loaded from.
    const DWORD own = PackedVersion(platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&PackedVersion)));
    const DWORD driver = GetDriverFileVersion();
    // Most significant part first: 0x01020304 fills four bytes with 01 02 03 04. A file whose
    // version cannot be read gives four zeros.
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<BYTE>(own >> (24 - 8 * i));
        head[4 + i] = static_cast<BYTE>(driver >> (24 - 8 * i));
    }
    return head;
}

// Runs an exchange of its own with the reader, so it must not be called by code that holds
// transmit_. If the exchange fails, the firmware bytes 8 to 10 stay 0; byte 11 is 0 in any case.
std::array<BYTE, 12> CCtApiBcsQelReader::GetVersionBlock() {
    std::array<BYTE, 12> block{};
    const std::array<BYTE, 8> head = GetVersionHead();
    std::copy(head.begin(), head.end(), block.begin());
    const BYTE command[5] = {0x20, 0x13, 0x00, 0x46, 0x00};
    BYTE answer[100] = {};
    WORD length = sizeof answer;
    if (TransmitRaw(1, 2, command, sizeof command, answer, length) == CT_OK) ReadFirmwareVersion(answer, length, block);
    return block;
}

void CCtApiBcsQelReader::ReadFirmwareVersion(const BYTE* answer, WORD length, std::array<BYTE, 12>& block) {
    // The text starts at byte 17 of the answer. Lengths of 13 to 17 give an empty text, in which
    // nothing is found.
    if (length <= 12) return;
    const std::string text(reinterpret_cast<const char*>(answer) + 17,
                           length > 17 ? static_cast<std::size_t>(length - 17) : 0);
    const std::size_t p = text.find("XXV");
    // For the text "XXV1.2.34" p is 0, and the block gets 1 from offset 3, 2 from offset 5 and 34
    // from offset 7. The test makes sure that all three offsets lie within the text.
    if (p != std::string::npos && p + 7 < text.size()) {
        block[8] = static_cast<BYTE>(text[p + 3] - '0');
        block[9] = static_cast<BYTE>(p + 5 < text.size() ? text[p + 5] - '0' : 0);
        block[10] = static_cast<BYTE>(std::atoi(text.c_str() + p + 7));
    }
}

BOOL CCtApiBcsQelReader::SetInterfaceParam(CCtRequestObj& request) {
    (void)request;
    Log("CCtApiBcsQelReader::CmdSetInterfaceParam () - Processed By Reader");
    return FALSE;
}

// The vendor's internal init: opens the device again; a failure other than "no device" answers its
// code in four bytes, any failure SW 64 00.
BOOL CCtApiBcsQelReader::InternalInit(CCtRequestObj& request) {
    Log("Processing ePropInternalInit");
    try {
        OpenDevice();
        Log("Internal Init OK");
        request.SetStatusOk();
    } catch (const CExceptionExt& e) {
        if (e.GetCode() != kInitNoDevice) {
            const DWORD code = static_cast<DWORD>(e.GetCode());
            // The code goes out least significant byte first: 0x0102 is answered as 02 01 00 00.
            const BYTE bytes[4] = {static_cast<BYTE>(code), static_cast<BYTE>(code >> 8),
                                   static_cast<BYTE>(code >> 16), static_cast<BYTE>(code >> 24)};
            request.SetAnswer(bytes, 4);
        }
        request.SetStatus(0x6400);
        Log("Internal Init FEHLER: <" + Num(e.GetCode()) + ">");
    }
    // The call itself succeeded even when the opening failed; the caller learns of that from the
    // status word alone.
    request.SetResult(CT_OK);
    return TRUE;
}

// Picks out the requests this side handles itself. TRUE means that answer, status and result are
// set; what matches nothing here goes on to CCtApiTcos.
BOOL CCtApiBcsQelReader::HandleCtRequest(CCtRequestObj& request) {
    const BYTE cla = request.GetCla(), ins = request.GetIns(), p1 = request.GetP1(), p2 = request.GetP2();
    const WORD lenc = request.GetCommandLength();
    if (cla == 0x20 && ins == 0x11 && p1 == 0x00 && p2 == 0x01) {
        // Only P2 is rewritten, from 01 to 00. FALSE leaves the changed request still to be
        // carried out.
        request.SetP2(0x00);
        return FALSE;
    }
    if (cla == 0x20 && ins == 0x13 && p1 == 0x00 && p2 == 0x47 && lenc >= 4) {
        const std::array<BYTE, 12> block = GetVersionBlock();
        request.SetAnswer(block.data(), static_cast<DWORD>(block.size()));
        request.SetStatus(kStatusComplete);
        request.SetResult(CT_OK);
        return TRUE;
    }
    if ((cla == 0xFF || cla == 0x80) && ins == 0x90 && lenc >= 2) {
        request.SetStatus(HardwareReset(TRUE) ? 0x9000 : 0x6400);
        request.SetResult(CT_OK);
        return TRUE;
    }
    if (cla == 0xFF && ins == 0xA0 && lenc == 3 && p1 <= 1) {
        // P1 0 lowers the clock and 1 raises it. A rate already at its limit is answered with 6400
        // like any other failure.
        request.SetStatus(SetClockRate(p1 == 0 ? TRUE : FALSE) ? 0x9000 : 0x6400);
        request.SetResult(CT_OK);
        return TRUE;
    }
    if (cla == 0xFF && ins == 0xA1 && p1 == 0x00 && lenc == 3) {
        char text[128];
        const DWORD fails = errorRate_.GetFailCount();
        const DWORD samples = errorRate_.GetSampleCount();
        std::snprintf(text, sizeof text, "CRC Rate: %0.03f%% OK:%u Fail:%u",
                      static_cast<double>(errorRate_.GetRate()) * 100.0, static_cast<unsigned>(samples - fails),
                      static_cast<unsigned>(fails));
        // The terminating zero is counted in, so the receiver gets a finished C string.
        request.SetAnswer(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1));
        request.SetStatusOk();
        request.SetResult(CT_OK);
        return TRUE;
    }
    if (cla == 0xFF && ins == 0xB0 && lenc >= 3) {
        // P1 1 opens the device again, 2 closes it and 3 goes through the modules; other values
        // fall through to the base class.
        if (p1 == 0x01) return InternalInit(request);
        if (p1 == 0x02) {
            Log("Processing ePropInternalClose");
            CloseDevice();
            Log("Internal Close OK");
            request.SetStatusOk();
            request.SetResult(CT_OK);
            return TRUE;
        }
        if (p1 == 0x03) {
            Log("Processing ePropInternalSetupReaderDataObj");
            EnumerateModules();
            request.SetStatusOk();
            request.SetResult(CT_OK);
            return TRUE;
        }
    }
    return CCtApiTcos::HandleCtRequest(request);
}
