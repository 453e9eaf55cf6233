// One USB reader of the library (numbers 1 to 32): the raw channel of the USB driver, the reader's
// kind from its product id and text, and for the block-protocol kinds the raw side of the block
// protocol: the transport's CT_INIT, block writes in guarded pieces, and the interrupt thread that
// takes card events and announced answers. The platform readers (kinds 4 to 6) go through the
// outside libraries (platform_reader.h).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/win_types.h"
#include "platform/client/devices/file_api.h"
#include "rdrlink32/lines/ct_api_bcs_qel_reader.h"
#include "rdrlink32/lines/read_path_watch.h"
#include "rdrlink32/platforms/platform_reader.h"

class CCtApiBcsUsb : public CCtApiBcsQelReader, private CPlatformReaderHost {
public:
    // Reader kinds.
    static constexpr DWORD kKindBlockOld = 1;
    static constexpr DWORD kKindBlock = 2;
    static constexpr DWORD kKindTpxKesp = 4;
    static constexpr DWORD kKindTpx = 5;
    static constexpr DWORD kKindCcid = 6;
    static constexpr DWORD kKindDetecting = 7;
    static constexpr DWORD kKindUnknown = 8;

    static constexpr DWORD kPiece = 64;
    static constexpr DWORD kReceivePieces = 5;
    static constexpr DWORD kWritePauseMs = 10;
    static constexpr DWORD kIoBoundMs = 5000;

    explicit CCtApiBcsUsb(WORD number);
    ~CCtApiBcsUsb() override;

    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override;
    void TransmitRequest(CCtRequestObj& request) override;
    void CloseDevice() override;
    BOOL OpenDevice() override { return DetectReaderType(); }
    void LogOwnerPid() override;
    BOOL HandleCtRequest(CCtRequestObj& request) override;
    std::string GetReaderTag() override { return "KVUSB"; }
    signed char ReaderInit(WORD ctn, WORD port) override;
    std::string GetDriverName() override { return driverName_; }
    std::string GetDeviceName() override;
    BOOL UsesRawChannel() override;
    DWORD BuildRawFrame(const BYTE* block, BYTE* output, DWORD length) override;
    BOOL WriteBlock(BYTE* block, DWORD length, BOOL keep) override;
    // Notes the time of every card event, from the interrupt pipe or the reader's S-blocks.
    void CardStatusChanged(int inserted) override;

    // Opens the raw channel, reads the device information, decides the kind and opens the reader
    // the kind's way. True when the reader is open; the suite's exception (code 6) for a kind that
    // cannot be opened here.
    BOOL DetectReaderType();
    // The kind from the product id and text of the device information.
    static DWORD KindOf(WORD product, const std::string& productText);

    WORD GetNumber() const { return number_; }
    CPlatformReader& Platform() { return platform_; }
    DWORD GetReaderKind() const { return kind_.load(); }

protected:
    bool DetectsLostBlocks() const override { return false; }
    void WakeReadPath() override;
    bool TakeReadPathTurn() override;
    void RunReadPathTurn(std::uint64_t untilMs) override;
    void WakeReadPathTurn() override;
    // The requests on the raw channel (ReadFile, WriteFile and DeviceIoControl as Win32 has them); a
    // back end that scripts the reader replaces them.
    virtual BOOL RawRead(HANDLE device, void* buffer, DWORD size, DWORD* got, OVERLAPPED* request);
    virtual BOOL RawWrite(HANDLE device, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* request);
    virtual BOOL RawControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned, OVERLAPPED* request);
    // The block protocol on an opened raw channel: the interrupt thread, then the resynchronisation.
    // The device is the object's from here on (closed by CloseTransport, also on failure).
    signed char StartBlockProtocol(HANDLE device);

private:
    static bool IsBlockKind(DWORD kind) { return kind == kKindBlockOld || kind == kKindBlock; }
    // What the platform readers need of this object.
    CCtApiBcs& Reader() override { return *this; }
    BOOL BlockProtocolHandleCtRequest(CCtRequestObj& request) override {
        return CCtApiBcsQelReader::HandleCtRequest(request);
    }
    std::array<BYTE, 8> VersionBlockHead() override { return GetVersionHead(); }

    HANDLE OpenRawChannel();
    // Waits for an overlapped request on `device` within the bound or until the stop; false when
    // it did not complete (it is then cancelled), with the error in `error`.
    bool Complete(HANDLE device, OVERLAPPED& request, DWORD& transferred, DWORD& error);
    void EmptyInput(HANDLE device);
    void InterruptThread();
    // What the interrupt request brought, taken by whoever holds the watch (`bySender`: the caller
    // that waits for the answer, who is not writing meanwhile).
    void HandleInterrupt(HANDLE device, DWORD got, bool bySender);
    void ReadMessage(HANDLE device, DWORD length, bool bySender);
    void CloseNotice();
    // CloseDevice by the reader's kind: false for a kind that has no device to close.
    bool CloseDeviceOfKind();

    // The interrupt request's completion is waited for and taken by one thread at a time, the one
    // that holds the watch: the interrupt thread, or, while requests follow each other, the caller
    // that waits for its answer (the reader's answer then wakes that caller alone). Whoever takes a
    // completion sends the next request before giving the watch up, so that one is always out while
    // nobody holds it; the interrupt thread takes the watch back when no caller has waited for the
    // reader for a turn's time (CReadPathWatch), and at once when a caller hands it a failure or
    // the stop.
    struct Outcome {
        bool ok = false;
        DWORD got = 0;
        DWORD error = 0;
    };
    // Sends the interrupt request (watch held): pending, or its outcome at once in `atOnce_`.
    void IssueInterrupt(HANDLE device);

    WORD number_;
    std::string driverName_;
    std::string deviceName_;
    std::atomic<DWORD> kind_{kKindUnknown};
    std::atomic<bool> resyncDuringInit_{false};
    std::atomic<bool> interruptOutstanding_{false};
    std::uint64_t lastBlockMs_ = 0;
    DWORD minT1Delay_ = 0;
    HANDLE stopEvent_ = nullptr;
    // The completion events of the block writes (under the write lock) and of the announced answers'
    // reads (on the interrupt thread): made once, not per block.
    HANDLE writeEvent_ = nullptr;
    HANDLE messageEvent_ = nullptr;
    // The interrupt request and what belongs to it, used by the holder of the watch only.
    HANDLE interruptEvent_ = nullptr;
    HANDLE turnWake_ = nullptr;  // ends a caller's turn early (auto-reset)
    OVERLAPPED interruptRequest_{};
    bool interruptIssued_ = false;  // pending: its completion sets interruptEvent_
    std::optional<Outcome> atOnce_;  // a request that ended as it was sent, not yet taken
    CReadPathWatch watch_{kIoBoundMs};
    // Whether blocks go through the driver's raw channel: fixed by the system the library runs on.
    BOOL rawChannel_ = TRUE;
    std::unique_ptr<CDebugOutput> channel_;
    // Buffers of the read path, kept with the object so that no late completion lands in freed memory.
    std::array<BYTE, kPiece> interrupt_{};
    std::array<BYTE, kPiece * kReceivePieces> receive_{};
    CPlatformReader platform_{*this};
};
