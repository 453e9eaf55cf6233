// The parallel-port reader of the library (reader 1, CT port 51): the block protocol over the
// driver "kvlpt" ("\\.\KVRDEV"). The transport's CT_INIT with the driver's power checks, block
// writes by file write (or the older systems' write code), and the read thread that reads every
// block the reader sends, checks it and steers the clock rate by the transfer error rate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/client/devices/file_api.h"
#include "rdrlink32/lines/ct_api_bcs_qel_reader.h"
#include "rdrlink32/lines/read_path_watch.h"

class CDebugOutput;

// Control code of the parallel-port driver beyond those of the block protocol.
inline constexpr DWORD IOCTL_QEL_OPEN_READER = 0x80822204;

class CCtApiBcsLpt : public CCtApiBcsQelReader {
public:
    static constexpr DWORD kReadSize = 273;
    static constexpr DWORD kDefaultReaderTimeoutMs = 5000;
    // How long the open code may take (the driver waits up to 2 s for the port's status lines).
    static constexpr DWORD kOpenCodeBoundMs = 10000;
    // Beyond the reader time-out, how long a read may stay with the driver before it is cancelled
    // (the driver ends every read after its own read time).
    static constexpr DWORD kReadMarginMs = 5000;

    CCtApiBcsLpt();
    ~CCtApiBcsLpt() override;

    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override;
    void TransmitRequest(CCtRequestObj& request) override;
    void CloseDevice() override;
    void LogOwnerPid() override;
    std::string GetReaderTag() override { return "KVLPT"; }

    DWORD InitRetryCount() const override { return 5; }
    DWORD InitRetryDelay() const override { return 500; }
    signed char ReaderInit(WORD ctn, WORD port) override;
    std::string GetDriverName() override { return driverName_; }
    std::string GetDeviceName() override { return "\\\\.\\KVRDEV"; }
    BOOL UsesRawChannel() override { return rawChannel_; }
    DWORD BuildRawFrame(const BYTE* block, BYTE* output, DWORD length) override;
    BOOL WriteBlock(BYTE* block, DWORD length, BOOL keep) override;

    // Whether `count` bytes read are one whole block: at least NAD, PCB, LEN and the check byte,
    // exactly 3 + LEN + 1 of them, and the check byte the XOR of the others.
    static bool IsWholeBlock(const BYTE* bytes, DWORD count);
    // The port went away under the open reader: requests answer -128 until CT_CLOSE.
    bool PortGone() const { return portGone_.load(); }
    void CardStatusChanged(int inserted) override;

protected:
    void WakeReadPath() override;
    // While requests follow each other the caller that waits for the reader reads its answer
    // itself, so that the answer wakes that caller alone instead of the read thread, which would
    // then wake the caller (and which the caller's transmit-idle would wake first).
    bool TakeReadPathTurn() override;
    void RunReadPathTurn(std::uint64_t untilMs) override;
    void WakeReadPathTurn() override;

private:
    static constexpr DWORD kTurnBoundMs = 5000;

    void MsgReadThread();
    void HandleRead(DWORD count);
    // Sends the read (the read buffer, the read event); false when it failed at once, with the error.
    bool IssueRead(HANDLE device, DWORD& got, DWORD& error);
    signed char OpenReader(HANDLE device, WORD ctn, WORD port, WORD cwt, DWORD& status);

    std::string driverName_;
    BOOL rawChannel_ = TRUE;
    std::unique_ptr<CDebugOutput> channel_;
    HANDLE stopEvent_ = nullptr;
    HANDLE readEvent_ = nullptr;
    HANDLE writeEvent_ = nullptr;
    DWORD readerTimeoutMs_ = kDefaultReaderTimeoutMs;
    std::atomic<bool> portGone_{false};
    // Blocks written so far: a read that ends empty while a block went out was no silence of the
    // reader's.
    std::atomic<std::uint64_t> blocksWritten_{0};
    // The read path's buffer and request, kept with the object so that no late completion lands in
    // freed memory; used by whoever holds the watch.
    std::array<BYTE, kReadSize> received_{};
    OVERLAPPED readRequest_{};
    bool readIssued_ = false;  // the read is out and not taken yet (it passes with the watch)
    HANDLE turnWake_ = nullptr;  // ends a caller's turn early (auto-reset)
    // Who reads the port now: the read thread, or a caller that waits while requests follow each
    // other (the read thread steps back once it has handed an answer over then).
    CReadPathWatch watch_{kTurnBoundMs};
};
