// The reader's executor of the smart-card requests the driver hands to the service: each cycle
// fetches one request from the device, dispatches it by kind and control code (power with the ATR's
// evaluation, protocol, transmit, state, attributes), runs the reader commands through the reader's
// CT-API object and hands the answer back.
#pragma once

#include <atomic>

#include "cardsvc/control/pcsc_vendor_ioctrl.h"
#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

struct CPcScReaderContext;

// The interface values of the last answer to reset.
struct CPcScAtrValues {
    BYTE n = 0;     // TC1
    BYTE wi = 0;    // TC2
    BYTE bwi = 0;   // TB3 high nibble
    BYTE cwi = 0;   // TB3 low nibble
    BYTE ifsc = 0;  // TA3
};

class CPcScRequestMgr {
public:
    static constexpr DWORD kBlockSize = 8196;
    // Answer statuses.
    static constexpr DWORD kStatusNoMedia = 0xC0000178;
    static constexpr DWORD kStatusUnrecognizedMedia = 0xC0000014;
    static constexpr DWORD kStatusNotSupported = 0xC00000BB;
    static constexpr DWORD kStatusInvalidParameter = 0xC000000D;
    static constexpr DWORD kStatusInvalidDeviceRequest = 0xC0000010;
    static constexpr DWORD kStatusIoTimeout = 0xC00000B5;
    static constexpr DWORD kStatusIoDeviceError = 0xC0000185;
    static constexpr DWORD kStatusDeviceProtocolError = 0xC0000186;
    static constexpr DWORD kStatusInvalidDeviceState = 0xC0000184;
    static constexpr DWORD kStatusCardDataError = 0xC0000048;
    static constexpr DWORD kStatusAccessDenied = 0xC0000022;
    // CT-API destinations a client's address header may not name: the card-event registration of
    // the reader library, and the S-block address that resynchronises or closes the reader's link.
    static constexpr BYTE kDadCardEvents = 101;
    static constexpr BYTE kDadSBlock = 14;

    explicit CPcScRequestMgr(CPcScReaderContext* context) : m_pContext(context), m_vendor(context) {}
    virtual ~CPcScRequestMgr() = default;

    enum class Turn { kServed, kNone, kFailed };
    // One turn: hands the answer to the request fetched before (when `answer` holds one) and fetches
    // the next request in the same call, which waits in the driver until one comes or its bound
    // passes. kServed: a request came and `answer` now holds its answer, for the next turn; kNone:
    // none came; kFailed: the call failed (the answer it carried is dropped).
    Turn Serve(CMemBlock& answer);
    // Dispatches one request block into the answer block (status first).
    void Dispatch(CMemBlock& request, CMemBlock& answer);
    void Power(BYTE type, CMemBlock& answer);
    void SetProtocol(const CMemBlock& request, CMemBlock& answer);
    void Transmit(const CMemBlock& request, CMemBlock& answer);
    int GetExtendedError();
    int GetCurrentProtocol();
    DWORD IsMapAtr();

    // The vendor control codes of this reader (also the reader escape of the display time-out and
    // the reader options).
    CPcScVendorIoCtrl& Vendor() { return m_vendor; }

    BYTE GetProtocolFromAtr() const { return m_nProtocolFromAtr; }
    const CPcScAtrValues& GetAtrValues() const { return m_atrValues; }

private:
    void Log(const std::string& text) const;
    void Log(const char* text) const;
    void ControlCode(CMemBlock& request, CMemBlock& answer);
    // The card state after a failed transmit: absent for "no card", else present and unpowered at most.
    void LowerCardStateAfterFailure(bool noMedia);
    // Evaluates the ATR (in the context); TRUE for the specific mode.
    BOOL EvaluateAtr();
    // A reader command to the terminal; TRUE when the CT-API result is 0.
    BOOL ToTerminal(const CMemBlock& command, CMemBlock& answer);
    // A terminal command of the reader's card slot: `hex` with its P1 set to the slot's ICC.
    CMemBlock ForSlot(const char* hex) const;

    CPcScReaderContext* m_pContext;
    BYTE m_nProtocolFromAtr = 255;
    CPcScAtrValues m_atrValues;
    CPcScVendorIoCtrl m_vendor;
};
