// What the COM objects and the control requests ask of one reader: its CT-API (open, exchanges,
// display levels, the card's power), the card-status manager's released mark, the request
// manager's reader escape, the display time-out, the activation id and the protection code, the
// batch-signature manager, and what the reader list reports of it. The reader line answers; a
// reader context without one has no open CT-API. Not the reader's workers themselves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "common/data/mem_block.h"
#include "common/data/su_version.h"
#include "platform/base/win_types.h"

// What GET_CONNECTED_READERS reports of one reader, read in one pass from its context.
struct ReaderListRecord {
    ReaderId m_nReaderId = eReaderTypeNone;
    std::string m_sReaderIdText;
    CMemBlock m_version;
    std::string m_sDisplayName;
    CMemBlock m_idBytes;
    CMemBlock m_hwBytes;
    std::string m_sHardwareTag;
    BOOL m_bDisplayContrastSupported = FALSE;
    int m_nModelClass = 0;
    // 0 not connected, 1 pre-connected, 2 open.
    DWORD m_nConnectionState = 0;
    std::string m_sPcScDeviceName;
    WORD m_nSlot = 0;
    // 0 no card, 1 card, 4 not determined.
    DWORD m_nCardState = 4;
    CMemBlock m_atr;
    BOOL m_bPcScActive = FALSE;
    DWORD m_nActivationId = 0;
    DWORD m_nCheckStatusInterval = 5000;
    CSuVersion m_firmwareVersion;
    CSuVersion m_driverVersion;
    int m_nBuzzer = -1;
    // Seconds; -1 when the reader has none or it is not known.
    int m_nDisplayTimeout = -1;
    // Alive stamps of the CT-API, card-status and request workers, seconds since 1970.
    ULONGLONG m_stamps[3] = {0, 0, 0};
    // (group, reader name) of each name the reader has in the smart-card subsystem.
    std::vector<std::pair<std::string, std::string>> m_pcscReaders;
    // The TRX-platform reader's blocks: module-store info, reader info, module-store state.
    CMemBlock m_moduleStoreInfo;
    CMemBlock m_readerInfo;
    CMemBlock m_moduleStoreState;
};

class IReaderAccess {
public:
    virtual ~IReaderAccess() = default;

    virtual BOOL IsCtApiOpen() = 0;
    // Waits up to `boundMs` on the platform's clock for the CT-API to be closed: TRUE once it is,
    // FALSE when it is still open at the end. This one looks every 10 ms; the reader line's ends as
    // soon as the binding closes.
    virtual BOOL WaitCtApiClosed(DWORD boundMs);
    virtual std::string GetHardwareTag() = 0;
    // Asks the CT-API manager to close the reader and open it again.
    virtual void SignalReopen() = 0;
    // One CT-API exchange; the CT-API result (0 success). `answer` holds at most `maxAnswer` bytes.
    virtual int Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer, DWORD maxAnswer) = 0;
    // Takes the card's power away (the context's CT-API slot).
    virtual BOOL DeactivateICC() = 0;
    virtual BOOL SetDisplayContrast(BYTE value) = 0;
    virtual BOOL SetDisplayBacklight(BYTE value) = 0;
    virtual BOOL SetDisplayTimeout(DWORD seconds) = 0;
    virtual void SetCardReleased(BYTE released) = 0;
    // The request manager's reader escape: 0 when the reader answered.
    virtual DWORD ReaderEscape(DWORD controlCode, const CMemBlock& input, CMemBlock& output) = 0;
    virtual void QueryReaderOptions() = 0;
    virtual void FillListRecord(ReaderListRecord& record) = 0;
    virtual DWORD GetActivationId() = 0;
    virtual DWORD IncrementActivationId() = 0;
    // The code of the user `user` (see CPcScCtApiDll::SetAuthCode).
    virtual void SetAuthCode(const CMemBlock& code, DWORD user) = 0;
    // TRUE when the code matched.
    virtual BOOL VerifyAuthCode(const CMemBlock& code, DWORD user) = 0;
    // Waits up to `waitMs` for the card-inserted kernel event.
    virtual BOOL WaitCardInserted(DWORD waitMs) = 0;
    // The batch-signature manager's turn at a PERFORM VERIFICATION: TRUE when it answered it.
    virtual BOOL ProcessBatchSignature(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) = 0;
};

struct CPcScReaderContext;

// The reader line's own objects of a context (its CT-API binding, card-status manager, thread,
// request manager's reader escape, display time-out) as an IReaderAccess. What the line does not
// have yet (the batch-signature manager) answers as a reader that refuses it.
class CPcScReaderAccess final : public IReaderAccess {
public:
    explicit CPcScReaderAccess(CPcScReaderContext& context) : m_context(context) {}

    BOOL IsCtApiOpen() override;
    BOOL WaitCtApiClosed(DWORD boundMs) override;
    std::string GetHardwareTag() override;
    void SignalReopen() override;
    int Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer, DWORD maxAnswer) override;
    BOOL DeactivateICC() override;
    BOOL SetDisplayContrast(BYTE value) override;
    BOOL SetDisplayBacklight(BYTE value) override;
    BOOL SetDisplayTimeout(DWORD seconds) override;
    void SetCardReleased(BYTE released) override;
    DWORD ReaderEscape(DWORD controlCode, const CMemBlock& input, CMemBlock& output) override;
    void QueryReaderOptions() override;
    void FillListRecord(ReaderListRecord& record) override;
    DWORD GetActivationId() override;
    DWORD IncrementActivationId() override;
    void SetAuthCode(const CMemBlock& code, DWORD user) override;
    BOOL VerifyAuthCode(const CMemBlock& code, DWORD user) override;
    BOOL WaitCardInserted(DWORD waitMs) override;
    BOOL ProcessBatchSignature(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) override;

private:
    CPcScReaderContext& m_context;
};

// The way to one reader: the context's own access when one was put there, else its reader line's.
class ReaderAccess {
public:
    explicit ReaderAccess(CPcScReaderContext& context);
    IReaderAccess* operator->() { return m_pAccess; }
    IReaderAccess& operator*() { return *m_pAccess; }

private:
    CPcScReaderAccess m_line;
    IReaderAccess* m_pAccess;
};
