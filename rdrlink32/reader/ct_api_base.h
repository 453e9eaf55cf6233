// The abstract reader object of one reader: CT_INIT, CT_DATA and CT_CLOSE, and the hand-over of
// the reader between processes and with the PC/SC service through three named mutexes, three
// named events and the shared owner cell. The reader lines derive from it (through the CT-BCS
// layer); what they add is the device and the exchange with it (the transport seam below).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cardaccess/reader_ids.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/mem_block.h"
#include "common/system/mutex_ext.h"
#include "common/system/named_event.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "rdrlink32/reader/key_pipe.h"
#include "rdrlink32/reader/reader_owner_cells.h"
#include "rdrlink32/terminal/ct_request_obj.h"
#include "rdrlink32/terminal/ct_tlv.h"

class CDebugOutput;

// CtApiResult values.
inline constexpr signed char CT_OK = 0;
inline constexpr signed char ERR_INVALID = -1;
inline constexpr signed char ERR_CT_LOCK = -21;
inline constexpr signed char ERR_CT_BUSY = -22;
inline constexpr signed char ERR_CT_NOT_RELEASED = -23;
inline constexpr signed char ERR_UPDATE_MISSING = -31;
inline constexpr signed char ERR_CT_CONNECT = -40;
inline constexpr signed char ERR_HTSI = -128;

// Terminal numbers with a meaning of their own.
inline constexpr WORD kCtnServiceFirst = 5300;
inline constexpr WORD kCtnServiceLast = 5335;
inline constexpr WORD kCtnLowestPriority = 5500;
inline constexpr WORD kCtnNoModuleEnumeration = 7000;
inline constexpr WORD kCtnClosed = 0xF541;

// Codes of the suite's exception that end a CT_INIT.
inline constexpr int kInitReaderBusy = 1;
inline constexpr int kInitUnexpectedEvent = 2;
inline constexpr int kInitNotReleased = 3;
inline constexpr int kInitNoDevice = 6;
inline constexpr int kInitConnectRefused = 7;
// The CT_DATA mutex could not be taken back after the wait for the service.
inline constexpr int kInitLockLost = 21;

enum OpenerKind : DWORD { eOpenerClosed = 0, eOpenerApplication = 1, eOpenerService = 2 };

// The named events of a reader's hand-over.
class CHandoverEvent : public CNamedEvent {
public:
    explicit CHandoverEvent(std::string name) : name_(std::move(name)) {}
    std::string GetName() const override { return name_; }

private:
    std::string name_;
};

class CCtApiBase : public CCtReaderAccess {
public:
    // `readerId`: 0 keyboard, 1 parallel port, 2 to 33 USB readers 1 to 32. Creates the named
    // mutexes and events of the reader; opens no device.
    explicit CCtApiBase(ReaderId readerId);
    // Gives the reader up (owner cell, PC/SC-active, init-ok) without a CT_CLOSE.
    ~CCtApiBase() override;
    CCtApiBase(const CCtApiBase&) = delete;
    CCtApiBase& operator=(const CCtApiBase&) = delete;

    // The operations every reader line provides: the transport seam.
    virtual void CardStatusChanged(int inserted) = 0;
    virtual BOOL SetupCardTracking(HANDLE cardEvent, HANDLE secondEvent) = 0;
    // TransmitRaw (one CT_data-style exchange) and GetReaderTag come from CCtReaderAccess.
    // Sends a request record to the reader and stores its result and answer in the record.
    virtual void TransmitRequest(CCtRequestObj& request) = 0;
    virtual void CloseDevice() = 0;
    // Opens the reader's device; non-zero on success, or throws the suite's exception.
    virtual BOOL OpenDevice() = 0;

    // The owner cell of this reader (shared by every process).
    virtual DWORD GetOwnerPid() const;
    virtual void SetOwnerPid(DWORD pid);
    virtual ReaderId GetReaderId() const { return readerId_; }
    virtual BOOL FixRequest(CCtRequestObj& request) {
        (void)request;
        return FALSE;
    }
    virtual void LogOwnerPid();

    virtual signed char CtData(CCtRequestObj& request);
    virtual signed char CtClose();
    virtual signed char CtInit(WORD ctn, WORD port);
    virtual void SetDebugOutput(CDebugOutput* channel) { channel_ = channel; }
    virtual BOOL HandleIccRequest(CCtRequestObj& request) {
        (void)request;
        return FALSE;
    }
    virtual BOOL HandleCtRequest(CCtRequestObj& request) {
        (void)request;
        return FALSE;
    }
    virtual void ForwardToReader(CCtRequestObj& request) { TransmitRequest(request); }
    virtual BOOL HandleInternalRequest(CCtRequestObj& request);

    // Runs `work` (a use of the reader outside CT_INIT and CT_CLOSE, such as a firmware update)
    // while this process holds the reader as CT_INIT holds it: under the CT_INIT and CT_DATA
    // mutexes, after the dead-owner check, with the reader marked as held (owner cell, init-ok) and
    // given back afterwards. ERR_CT_BUSY when anyone (this object included) holds it already;
    // ERR_CT_LOCK when the locks cannot be had; an exception of `work` gives ERR_HTSI.
    signed char RunHoldingReader(const std::function<signed char()>& work);
    // reader_data's body: CT_DATA under the CT_DATA mutex.
    signed char LockedCtData(CCtRequestObj& request);
    // The dead-owner check; 1 when it could not look.
    BOOL CheckActiveProcess();

    WORD GetCtn() const { return ctn_; }
    WORD GetPort() const { return port_; }
    BOOL IsOpen() const { return openerKind_ != eOpenerClosed; }
    DWORD GetOpenerKind() const { return openerKind_; }
    int GetModelClass() const { return modelClass_; }
    const CMemBlock& GetReaderIdentity() const { return readerIdentity_; }
    CDebugOutput* GetChannel() const { return channel_; }
    HANDLE GetCloseEvent() const { return closeEvent_; }

    // The names of the reader's objects ("USB01", "KB01", ... and "USB01", "KB", "LPT").
    static std::string MutexSuffix(ReaderId id);
    static std::string EventSuffix(ReaderId id);

    // How long the hand-over waits; tests may shorten the wait for the service.
    static constexpr DWORD kInitLockMs = 10000;
    static constexpr DWORD kDataLockMs = 50000;
    static constexpr DWORD kIspidLockMs = 10000;
    static constexpr int kReleasePolls = 200;
    static constexpr DWORD kReleasePollMs = 100;

protected:
    void Log(const std::string& text) const;
    // The key-pressed pipe of this opening: created at CT_INIT, gone at CT_CLOSE.
    void CreateKeyPipe();
    void CloseKeyPipe() { keyPipe_.Close(); }
    CKeyPressedPipe& KeyPipe() { return keyPipe_; }
    // Sends a command of the library itself to `dad` through CtData; the answer (at most `room`
    // bytes) and the result.
    signed char SendOwnRequest(BYTE dad, const std::vector<BYTE>& command, std::vector<BYTE>& answer,
                               WORD room = 128);
    void SetModelClass(int modelClass) { modelClass_ = modelClass; }
    CReaderPortMgr& PortMgr() { return portMgr_; }
    // Reads the reader's modules into its data objects (also the vendor request FF B0 03).
    void EnumerateModules();
    // What the construction gave for the three hand-over events, in the order PC/SC-active,
    // request-release, init-ok: "OK" or "FEHLER (ERR:<error>)" for each, ", " between them.
    std::string EventCreationText() const;
    // "OK", or "FEHLER (ERR:<error>)" with the error of the first event that could not be made.
    std::string EventCreationSummary() const;

    CHandoverEvent requestRelease_;
    CHandoverEvent pcscActive_;
    CHandoverEvent initOk_;

private:
    void RequestPcScRelease();
    void ReleaseReaderLock();
    // True when the process that holds the reader is a privileged user's: the PC/SC service.
    bool HolderIsService() const;
    bool ServiceMayOpenAs(WORD ctn) const;
    void ReleaseAll(CMutexExt& mutex) { mutex.Unlock(5); }

    CDebugOutput* channel_ = nullptr;
    std::unique_ptr<CDebugOutput> ownChannel_;
    // 0 for an event made, else the error of its creation (PC/SC-active, request-release, init-ok).
    DWORD eventErrors_[3] = {};
    int modelClass_ = 7;
    DWORD timing_ = 1;
    WORD port_ = 0;
    WORD ctn_ = 0;
    DWORD openerKind_ = eOpenerClosed;
    DWORD reentry_ = 0;
    CMemBlock readerIdentity_;
    HANDLE closeEvent_ = nullptr;
    CMutexExt initMutex_;
    CMutexExt dataMutex_;
    CMutexExt ispidMutex_;
    CReaderPortMgr portMgr_;
    ReaderId readerId_;
    std::shared_ptr<CReaderOwnerCells> cells_;
    CKeyPressedPipe keyPipe_;
};
