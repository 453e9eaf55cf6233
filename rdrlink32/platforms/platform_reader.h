// The readers of the two outside platforms, as a USB reader object (or object 1 with a serial
// reader) drives them: kinds 4 and 5 through the PIN-pad platform library `padcore32` (bound by
// name), kind 6 through the CCID platform's reader class `CReader` of `rdrcore32` (imported). This
// holds the binding and the open reader, makes the exchanges, turns the libraries' card and key
// callbacks into the reader object's card tracking and key events, answers the requests only these
// readers support, builds their version block and runs the PIN-pad platform's firmware update.
// The reader object keeps the hand-over and the block protocol; it reaches them through the host.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/library.h"
#include "platform/base/win_types.h"
#include "rdrlink32/reader/ct_api_bcs.h"
#include "standins/padcore32/padcore32.h"

class CReader;

// What the platform reader needs of the reader object that owns it.
class CPlatformReaderHost {
public:
    virtual ~CPlatformReaderHost() = default;
    // The reader object (card tracking, key events, PIN dialogues, freeze, forwarding, model class,
    // debug channel).
    virtual CCtApiBcs& Reader() = 0;
    // HandleCtRequest of the block protocol, for the commands these readers leave to it.
    virtual BOOL BlockProtocolHandleCtRequest(CCtRequestObj& request) = 0;
    // Bytes 0 to 7 of the version block: the library's and the driver's file versions.
    virtual std::array<BYTE, 8> VersionBlockHead() = 0;
    // The reader object's OpenDevice and CloseDevice (the kind is detected on the way).
    virtual BOOL OpenDevice() = 0;
    virtual void CloseDevice() = 0;
};

class CPlatformReader {
public:
    static constexpr const char* kPadcoreName = "padcore32.dll";
    static constexpr std::uint32_t kModuleRecordSize = 84;
    static constexpr std::uint32_t kModuleRecords = 16;
    static constexpr std::uint32_t kReaderInfoSize = 756;

    explicit CPlatformReader(CPlatformReaderHost& host);
    ~CPlatformReader();
    CPlatformReader(const CPlatformReader&) = delete;
    CPlatformReader& operator=(const CPlatformReader&) = delete;

    // Reader kind (2 block protocol, 4 to 6 these platforms, 7 detection running, 8 not detected)
    // and device name, as the reader object has detected them.
    void SetKind(DWORD kind) { kind_ = kind; }
    DWORD GetKind() const { return kind_; }
    void SetDeviceName(std::string name) { deviceName_ = std::move(name); }
    const std::string& GetDeviceName() const { return deviceName_; }
    static bool IsPlatformKind(DWORD kind) { return kind >= 4 && kind <= 6; }

    BOOL BindTpxDll();
    // Opens the reader of the current kind on `deviceName` (empty: the object's own). TRUE when
    // open; throws the suite's exception: 5 no usable padcore32, 6 a kind that is none of these,
    // 7 the CCID reader refused the connection.
    BOOL OpenPlatformReader(const std::string& deviceName = {});
    BOOL ClosePlatformReader();
    BOOL IsOpen() const;

    // One exchange; TRUE when the result is 0. `result` gets the CT-API result.
    BOOL TransmitRaw(BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response, WORD& lenr,
                     signed char& result);
    BOOL TransmitRequest(CCtRequestObj& request);
    BOOL HandleCtRequest(CCtRequestObj& request);
    std::array<BYTE, 12> GetPlatformVersionBlock();
    // The five values of the PIN-pad platform's firmware update, passed through unchanged
    // (pointer-sized: the image and the progress callback are among them).
    using FwValues = std::array<std::intptr_t, 5>;
    // The firmware update of the PIN-pad platform (the body of FwTPx): the update's result, or the
    // suite's exception (5, 6, or 7 when the reader refused the connection).
    signed char UpdateFirmwareTpx(const FwValues& values);
    // UpdateFirmwareTpx with every exception as -128.
    signed char RunFirmwareUpdate(const FwValues& values);

private:
    static void CardChangeCallback(void* context, unsigned char value);
    static void KeyCallback(void* context, unsigned char value);
    void Log(const std::string& text);
    void UnbindTpxDll();
    void LogFailure(signed char result, const BYTE* command, WORD lenc, const BYTE* response, WORD lenr, bool withData);
    BOOL SetDisplayLevel(CCtRequestObj& request, bool contrast);
    BOOL AnswerComplete(CCtRequestObj& request, const BYTE* bytes, DWORD count, signed char result = 0);

    CPlatformReaderHost& host_;
    std::atomic<DWORD> kind_{8};
    std::string deviceName_;
    platform::Library padcore_;
    PadcoreInitFn ctapiInit_ = nullptr;
    PadcoreDataFn ctapiData_ = nullptr;
    PadcoreCloseFn ctapiClose_ = nullptr;
    PadcoreUpdateFn kVppFirmwareUpdate_ = nullptr;
    std::uintptr_t deviceHandle_ = 0;
    std::unique_ptr<CReader> reader_;
};
