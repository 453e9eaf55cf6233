// The block protocol between the library and the readers that speak it (the USB readers of the
// block-protocol kinds, the parallel-port reader): framing, chaining, retransmission,
// resynchronisation, the reader's S-blocks and events, and the vendor requests answered here. The
// back ends add the device, the way bytes move and their read path, which hands every block it
// reads to ReceiveBlock. Every wait for the reader is bounded.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/client/devices/file_api.h"
#include "rdrlink32/lines/transfer_error_rate.h"
#include "rdrlink32/reader/ct_api_tcos.h"

// CT-API results of the transport beyond those of the reader objects.
inline constexpr signed char ERR_CT = -8;
inline constexpr signed char ERR_TRANS = -10;
// The answer did not fit the caller's buffer.
inline constexpr signed char ERR_MEMORY = -11;

// Control codes of the older reader drivers.
inline constexpr DWORD IOCTL_QEL_CLOSE = 0x80822208;
inline constexpr DWORD IOCTL_QEL_WRITE_BLOCK = 0x8082220C;
inline constexpr DWORD IOCTL_QEL_READ_BLOCK = 0x80822210;
inline constexpr DWORD IOCTL_QEL_HARDWARE_RESET = 0x80822214;
inline constexpr DWORD IOCTL_QEL_CLOCK_RATE = 0x80822220;
// The driver's answer when the clock rate is at its limit.
inline constexpr DWORD kStatusClockRateLimit = 0x80000010;

// Last transfer errors.
inline constexpr DWORD kTransferRetransmit = 0x80000001;
inline constexpr DWORD kTransferResync = 0x80000002;
inline constexpr DWORD kTransferTimeout = 0x80000003;
inline constexpr DWORD kTransferAnswerWhileChaining = 0x80000004;
inline constexpr DWORD kTransferChainWaitFailed = 0x80000005;

class CCtApiBcsQelReader : public CCtApiTcos {
public:
    static constexpr std::size_t kSlotSize = 273;
    static constexpr std::size_t kMaxInf = 270;
    static constexpr DWORD kWriteLockMs = 5000;
    static constexpr DWORD kResyncWaitMs = 2000;
    static constexpr DWORD kReplyPauseMs = 20;
    static constexpr DWORD kErrorPauseMs = 100;
    // How long a request waits while the reader says nothing at all; every block from the reader
    // (a waiting-time extension, an acknowledgement) starts the time again.
    static constexpr DWORD kReaderSilenceMs = 5000;

    explicit CCtApiBcsQelReader(ReaderId readerId);
    ~CCtApiBcsQelReader() override;

    void CardStatusChanged(int inserted) override { CCtApiTcos::CardStatusChanged(inserted); }
    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override;
    void TransmitRequest(CCtRequestObj& request) override;
    void CloseDevice() override { CloseTransport(); }
    BOOL OpenDevice() override;
    BOOL HandleCtRequest(CCtRequestObj& request) override;
    BOOL SetInterfaceParam(CCtRequestObj& request) override;

    // What a back end supplies.
    virtual DWORD InitRetryCount() const { return 1; }
    virtual DWORD InitRetryDelay() const { return 1; }
    // The transport's CT_INIT: opens the device, starts the read path, resynchronises.
    virtual signed char ReaderInit(WORD ctn, WORD port) {
        (void)ctn;
        (void)port;
        return -1;
    }
    virtual std::string GetDriverName() = 0;
    virtual std::string GetDeviceName() = 0;
    virtual BOOL UsesRawChannel() = 0;
    // The bytes handed to the driver for a block of `length` bytes (check byte included); their count.
    virtual DWORD BuildRawFrame(const BYTE* block, BYTE* output, DWORD length) = 0;
    // Writes one block of `length` bytes (without check byte; `block` has room for it).
    virtual BOOL WriteBlock(BYTE* block, DWORD length, BOOL keep) = 0;

    // One exchange with the reader: a CtApiResult; `dad`/`sad` become the answer's addresses.
    signed char Transmit(WORD ctn, BYTE& dad, BYTE& sad, WORD lenc, const BYTE* command, WORD& lenr,
                         BYTE* response);
    // The receive side; the back end's read path calls it for every block it reads.
    void ReceiveBlock(BYTE nad, BYTE pcb, BYTE len, const BYTE* inf);
    BOOL Resync(BOOL wait);
    BOOL SetClockRate(BOOL lower);
    BOOL HardwareReset(BOOL suspend);
    // Stops the read path and closes the device; nothing when none is open.
    void CloseTransport();
    std::array<BYTE, 12> GetVersionBlock();
    // Bytes 8 to 10 of the version block from the terminal's answer to 20 13 00 46 (its "XXVa.b.c" text).
    static void ReadFirmwareVersion(const BYTE* answer, WORD length, std::array<BYTE, 12>& block);
    // Bytes 0 to 7 of the version block: the library's and the driver's file versions.
    std::array<BYTE, 8> GetVersionHead();
    DWORD GetDriverFileVersion();

    bool HasDevice() const { return device_.load() != nullptr; }
    DWORD GetLastTransferError() const { return lastError_.load(); }
    BYTE GetMaxFrameLen() const { return maxFrameLen_; }
    CTransferErrorRate& ErrorRate() { return errorRate_; }
    // Tests run the bounds of the waits for the reader shorter; a wait in progress takes a new bound
    // at once.
    void SetReaderSilenceMs(DWORD ms) {
        silenceMs_ = ms;
        WakeWaiters();
    }
    void SetResyncWaitMs(DWORD ms) {
        resyncWaitMs_ = ms;
        WakeWaiters();
    }

protected:
    // The vendor's internal init request (FF B0 01): the device opened again (OpenDevice).
    BOOL InternalInit(CCtRequestObj& request);
    // The parallel-port line takes an I-block with the last N(S) again for a lost block; the USB
    // line stores it like any other.
    virtual bool DetectsLostBlocks() const { return true; }
    // A driver control request on the device (overlapped when asked); the completion's NTSTATUS.
    virtual DWORD DriverControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                DWORD& returned, bool overlapped);
    // Gives the device up for good (the close control code, then the handle).
    virtual void ReleaseDevice(HANDLE device);
    // Asks the back end's read path to stop waiting (it ends on its own once the device is gone).
    virtual void WakeReadPath() {}

    // Write-side helpers for the back ends' WriteBlock: the write lock, then the slot copy, the check
    // byte and the optional confirmation. False: the block is not to be written.
    bool LockWrite();
    void UnlockWrite();
    bool PrepareBlock(BYTE* block, DWORD length, BOOL keep);

    HANDLE GetDevice() const { return device_.load(); }
    void SetDevice(HANDLE device) { device_.store(device); }
    HANDLE TakeDevice() { return device_.exchange(nullptr); }
    // Fresh transport state for an opening: sequence numbers, slots, records, flags, options.
    void ResetTransportState();
    void SetMaxFrameLen(BYTE value) { maxFrameLen_ = value == 0 ? 255 : value; }
    void SetMsgBoxOnPktSend(DWORD value) { msgBoxOnPktSend_ = value; }
    // The read path's thread: `body` runs until the device is gone or the stop is asked for; on
    // leaving, a waiting caller is released.
    void StartReadThread(std::function<void()> body);
    bool ReadStopRequested() const { return readStop_.load(); }
    bool ReadThreadRunning() const { return readThread_.joinable() && !readEnded_.load(); }
    // Held by the read path while it handles a message, and by a hardware reset that suspends it.
    std::mutex& ReadGate() { return readGate_; }
    // transmit-idle: the sender is not in the middle of writing a request.
    void SetTransmitIdle();
    bool WaitTransmitIdle(DWORD ms);
    // Releases a caller that waits for an answer (the answer stays as far as it came).
    void ReleaseWaiter();
    // Waits for an overlapped request on `device` within `boundMs` or until `stop` (may be null) is
    // set; false when it did not complete (it is then cancelled and finished before its buffer or
    // event is used again), with the error in `error` (WAIT_TIMEOUT when the bound passed,
    // ERROR_OPERATION_ABORTED when stopped, else the request's own).
    static bool CompleteOverlapped(HANDLE device, OVERLAPPED& request, HANDLE stop, DWORD boundMs,
                                   DWORD& transferred, DWORD& error);
    // A pause of the protocol (reply spacing, after an error); a scripted back end may skip it.
    virtual void PauseMs(DWORD ms);
    // Read paths that check the reader's check byte: a block that did not come whole. The reader is
    // asked for it again (after the reply pause, with the clock lowered first when `lowerClock`);
    // the fourth in a row lowers the clock and resynchronises instead, and a waiting caller's
    // answer counts as lost.
    void ReceiveBadBlock(bool lowerClock);
    // Read paths whose reads end empty after the driver's read time: a waiting caller is released;
    // when an answer was awaited the protocol is resynchronised.
    void ReceiveNothing();
    // A caller that waits for the reader may run the read path itself while nobody else does, so
    // that the reader's answer wakes the one thread that waits for it instead of a read thread that
    // then wakes the caller. TakeReadPathTurn (called with the state lock held, never blocking) claims
    // the read path for the calling thread; RunReadPathTurn (without the lock) then takes what the
    // reader sends until `untilMs` or one message, whatever comes first, and gives the read path back.
    // WakeReadPathTurn ends a turn's wait early (the waits' bounds changed). A back end whose read path
    // is its own thread's alone keeps the defaults: its callers sleep until the read path tells them.
    virtual bool TakeReadPathTurn() { return false; }
    // Lets every waiting caller look at what it waits for again (a read path that a caller may now
    // take a turn at).
    void NotifyWaiters();
    virtual void RunReadPathTurn(std::uint64_t untilMs) { (void)untilMs; }
    virtual void WakeReadPathTurn() {}

private:
    struct Slot {
        std::array<BYTE, kSlotSize + 1> bytes{};  // NAD, PCB, LEN, INF (+ room for the check byte)
        bool Empty() const { return bytes[0] == 0; }
        bool IsSBlock() const { return bytes[0] == 0xE2; }
        DWORD Length() const { return 3u + bytes[2]; }
        void Clear() { bytes[0] = 0; }
    };
    // One block to write after the state lock is released.
    struct PendingWrite {
        std::array<BYTE, kSlotSize + 1> bytes{};
        DWORD length = 0;
        bool keep = false;
        bool valid = false;
    };

    bool SendRequest();
    int SendRequestToReader();
    bool WaitForRxData();
    bool WaitAcknowledge();
    void OnResyncResponse();
    void Retransmission(BYTE nad, BYTE pcb, std::unique_lock<std::mutex>& lock, PendingWrite& reply,
                        bool& giveUp);
    static PendingWrite ShortBlock(BYTE nad, BYTE pcb, bool keep);
    void WriteReply(PendingWrite& reply);
    void NoteHeard();
    void SetAnswerCompleteLocked();
    void ClearRecords();
    void WakeWaiters();
    // One turn of a wait for the reader, `lock` (the state lock) held: the caller runs the read path
    // itself when its back end lets it, else sleeps until told or until `untilMs`; either way the
    // caller looks at what it waits for again afterwards.
    void AwaitReader(std::unique_lock<std::mutex>& lock, std::uint64_t untilMs);

    std::atomic<HANDLE> device_{nullptr};
    std::recursive_timed_mutex writeLock_;
    std::mutex transmit_;  // one exchange at a time within the process

    // The protocol state; the events are flags under this lock.
    mutable std::mutex state_;
    std::condition_variable changed_;
    std::atomic<bool> transmitIdle_{true};  // changed under state_; read without it by WaitTransmitIdle's first look
    bool answerComplete_ = false;
    bool chainAck_ = false;
    bool resyncDone_ = false;
    bool chainWaiting_ = false;
    bool awaitingAnswer_ = false;
    bool callerWaiting_ = false;
    bool requestOutstanding_ = false;
    BYTE nextNs_ = 0;
    BYTE lastRxNs_ = 1;
    BYTE retry_ = 0;
    std::atomic<DWORD> lastError_{0};
    std::array<Slot, 2> slots_{};
    std::uint64_t lastHeardMs_ = 0;
    // A failed exchange may leave the reader out of step: the next request resynchronises first.
    bool needResync_ = false;
    // The reader restarted or gave up while a request was outstanding: its answer will not come.
    bool answerLost_ = false;

    struct RequestRecord {
        DWORD remaining = 0;
        DWORD sent = 0;
        BYTE nad = 0;
        BYTE sBlockPcb = 0;
        const BYTE* command = nullptr;
    } request_;
    struct AnswerRecord {
        WORD capacity = 0;
        DWORD received = 0;
        BYTE nad = 0;
        BYTE pcb = 0;
        BYTE* buffer = nullptr;
        bool overflow = false;
    } answer_;

    BYTE maxFrameLen_ = 255;
    DWORD msgBoxOnPktSend_ = 0;
    std::atomic<DWORD> silenceMs_{kReaderSilenceMs};
    std::atomic<DWORD> resyncWaitMs_{kResyncWaitMs};
    CTransferErrorRate errorRate_;

    std::thread readThread_;
    std::atomic<bool> readStop_{false};
    std::atomic<bool> readEnded_{true};
    std::mutex readGate_;
};
