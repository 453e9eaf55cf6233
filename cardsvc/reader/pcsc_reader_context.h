// The record of what the service knows of one reader, owned by the reader's thread object: its
// numbers and names, its events, its workers and their objects, and the reader's and card's state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/base/critical_section_ex.h"
#include "cardsvc/control/display_timeout.h"
#include "cardsvc/prompt/pcsc_prompt_link.h"
#include "cardsvc/reader/reader_access.h"
#include "common/cardaccess/reader_ids.h"
#include "common/data/mem_block.h"
#include "common/system/debug_output.h"
#include "common/system/named_event.h"
#include "platform/base/clock.h"
#include "platform/base/handle.h"

class IPcScReaderLine;
class CPcScCtApiDll;
class CPcScServiceDevice;
class CPcScRequestMgr;
class CPcScCardStatusMgr;
class CPcScCtapiMgr;
class CPcScReaderUiMgr;
class CStackSignatureMgr;

// What a worker writes as its alive stamp on each pass: the wall clock's seconds since 1970, which
// the reader list reports as they are.
inline ULONGLONG AliveStampNow() {
    const auto since1970 = platform::GetClock().Now().time_since_epoch();
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::seconds>(since1970).count());
}

// A named event whose name is fixed when it is made; opens existing events with modify access.
class CNamedEventExt : public CNamedEvent {
public:
    explicit CNamedEventExt(std::string name) : CNamedEvent(TRUE), m_sName(std::move(name)) {}
    std::string GetName() const override { return m_sName; }

private:
    std::string m_sName;
};

// A version record of four bytes.
struct CPcScVersion {
    BYTE bytes[4] = {0, 0, 0, 0};
    BOOL valid = FALSE;
};

struct CPcScReaderContext {
    CPcScReaderContext();
    ~CPcScReaderContext();
    CPcScReaderContext(const CPcScReaderContext&) = delete;
    CPcScReaderContext& operator=(const CPcScReaderContext&) = delete;

    // One line on the reader's channel. A fixed text costs nothing while the channel writes nowhere
    // (a request's every step logs one).
    void Log(const std::string& text) const;
    void Log(const char* text) const;
    // Whether the channel writes anywhere: lines that cost (hex dumps) are built only then.
    bool Logging() const;
    // Records the COM client that holds the reader (pid 0: none) and holds its process, so that the
    // process watcher sees that process end even when its id is given to another one.
    void SetCtApiClient(DWORD pid, DWORD tid, const std::string& app, DWORD uid = 0);
    // A CT-API binding of the client process `pid` of user `uid`: FALSE while another process that
    // still runs holds the reader, whoever's it is (the reader is that client's until it lets go or
    // ends). Bindings of the holding process are counted; the record stays until the last goes.
    BOOL BindCtApiClient(DWORD pid, DWORD uid, DWORD tid, const std::string& app);
    // Gives up one binding of `pid`; the record goes with the last. Nothing when `pid` holds none.
    void UnbindCtApiClient(DWORD pid);
    // Whether the process `pid` holds the reader through a CT-API binding.
    bool HeldByCtApiClient(DWORD pid) const;
    // Whether a CT-API client holds the reader now (recorded, and its process not known to have
    // ended): the card is then that client's alone, and the smart-card subsystem's requests (the
    // resource manager's, whoever made them) find no card there and do not reach the reader.
    bool CtApiClientHolds() const;
    // The process watcher's pass: when the recorded client has ended, clears it and counts it lost.
    // TRUE when it did.
    BOOL CheckCtApiClient();
    // Suspends or resumes the service's own use of the reader; the CT-API worker acts at once.
    // `byProcess`: the process that asked for the suspension (0: the service itself); when it
    // ends without resuming (killed in the middle of a firmware update, say), the suspension is
    // lifted by LiftOrphanedSuspension, so the reader never stays given up for a dead caller.
    void SetSuspended(BOOL suspended, DWORD byProcess = 0);
    // TRUE when the reader was suspended by a process that has ended since; the suspension is then lifted.
    BOOL LiftOrphanedSuspension();
    // Joins the chain of slots that share `first`'s library binding, as the next slot.
    void ShareCtApiOf(CPcScReaderContext& first);
    // Leaves the slot chain and lets go of the library binding: a binding another slot still uses
    // goes on logging and keeping its state on that slot. Called by the reader line before its
    // channel goes, and by the destructor; whichever slot goes last destroys the binding.
    void ReleaseCtApi();

    ReaderId m_nReaderId = eReaderTypeNone;
    // "Kavira USB%d" or "Kavira PALX%d".
    std::string m_sThreadName;
    IPcScReaderLine* m_pThread = nullptr;

    CCriticalSectionEx m_lock;
    // The reader's channel: set by the reader line, never null.
    CDebugOutput* m_pDebug = nullptr;

    // The driver's events of the reader ("CARDSVC_KERNEL_EVENT_..._%02d" of the logical port).
    std::unique_ptr<CNamedEventExt> m_evCardInserted;
    std::unique_ptr<CNamedEventExt> m_evCardReleased;
    std::unique_ptr<CNamedEventExt> m_evWaitForRequest;
    // Unnamed, manual reset unless said otherwise.
    HANDLE m_hCardStatusRunning = nullptr;
    HANDLE m_hRequestRunning = nullptr;
    HANDLE m_hCtApiRunning = nullptr;
    HANDLE m_hStopWorkers = nullptr;
    HANDLE m_hCardStatusChanged = nullptr;
    HANDLE m_hSecondCardEvent = nullptr;  // automatic reset
    HANDLE m_hReopen = nullptr;
    // Automatic reset: set by each open of the reader's device, so that the request worker, which
    // found the device not open, fetches at once (the first requests come as soon as it is open).
    HANDLE m_hDeviceOpened = nullptr;
    // Automatic reset: set whenever the suspended flag changes, so that the CT-API worker looks at once.
    HANDLE m_hSuspendChanged = nullptr;
    // The hand-over events shared with the reader library.
    std::unique_ptr<CNamedEventExt> m_evInitOk;
    std::unique_ptr<CNamedEventExt> m_evPcScActive;
    std::unique_ptr<CNamedEventExt> m_evPcScReleaseRequest;
    std::unique_ptr<CNamedEventExt> m_evPcScRunning;

    // "kVIfdU%02d" or "kVIfdB%02d".
    std::string m_sIfdName;
    std::unique_ptr<CPcScServiceDevice> m_pDevice;
    // The reader's library binding: its own, or shared by the box reader's two slots, each of which
    // keeps it for as long as it lives (see ReleaseCtApi).
    std::shared_ptr<CPcScCtApiDll> m_pOwnCtApi;
    CPcScCtApiDll* m_pCtApi = nullptr;
    std::atomic<int> m_nModelClass{eModelAbsent};
    int m_nReaderClass = 0;
    std::unique_ptr<CPcScRequestMgr> m_pRequestMgr;
    std::atomic<CPcScCardStatusMgr*> m_pCardStatusMgr{nullptr};
    std::unique_ptr<CPcScCtapiMgr> m_pCtapiMgr;
    // The prompt manager and the batch-signature manager: made with the context, never null.
    std::unique_ptr<CPcScReaderUiMgr> m_pUiMgr;
    std::unique_ptr<CStackSignatureMgr> m_pStackSignatureMgr;

    BOOL m_bNextThreadStarted = FALSE;
    BOOL m_bProtocolSelectionSupported = FALSE;
    BOOL m_bCardEventSupported = TRUE;
    BOOL m_bTakeOverEventSupported = TRUE;
    BOOL m_bHandOverSupported = TRUE;
    BOOL m_bDisplayContrastSupported = FALSE;
    // "%s" of the hand-over event names ("USB01") and of the running event ("USB", number).
    std::string m_sHandOverName;
    std::string m_sRunningEventName;
    std::string m_sHardwareTag = "???";
    std::string m_sCtApiLibrary;
    WORD m_nCtn = 0;
    WORD m_nCtPort = 0;
    std::atomic<BOOL> m_bCtOpen{FALSE};
    WORD m_nLogicalPort = 0;
    WORD m_nSlot = 0;
    BOOL m_bPnp = TRUE;
    DWORD m_nCardStatusInterval = 5000;
    BOOL m_bNumberedNames = FALSE;
    DWORD m_nLastStartupError = 0;
    // The application protection code and the user it belongs to; only under the CT lock, never logged.
    CMemBlock m_authCode{64};
    DWORD m_nAuthCodeUser = 0;
    std::atomic<DWORD> m_nActivationId{0};
    std::string m_sThreadDisplayName;
    // Set when the device is opened; read by the request worker and the look-ups.
    std::string m_sDeviceModelName;
    std::string m_sPcScDeviceName;
    std::atomic<DWORD> m_nCardState{4};
    // The card-status decision of the last look (0 card, 1 none; 2 none yet, which counts as a
    // change and is applied as "removed"), shared by the card-status worker and the reader thread's
    // look before it publishes the reader. Under the CT lock.
    int m_nCardDecision = 2;
    // The COM client that holds the reader through its CT-API object.
    std::atomic<DWORD> m_nCtApiClientPid{0};
    std::atomic<DWORD> m_nCtApiClientTid{0};
    std::string m_sCtApiClientApp;
    // The user of the client's process, as its call made it known.
    std::atomic<DWORD> m_nCtApiClientUid{0};
    // The client's process, held while it is recorded, and how many bindings it has (guarded by
    // m_clientLock).
    HANDLE m_hCtApiClientProcess = nullptr;
    // The process that suspended the reader (its handle, so a reused id is not taken for it).
    std::mutex m_suspenderLock;
    HANDLE m_hSuspender = nullptr;
    DWORD m_nSuspenderPid = 0;
    DWORD m_nCtApiBindings = 0;
    mutable std::mutex m_clientLock;
    std::atomic<DWORD> m_nLostCtApiClients{0};
    std::string m_sVendor = "VARNOX";
    std::thread m_ctApiWorker;
    std::thread m_cardStatusWorker;
    std::thread m_requestWorker;
    std::thread m_processWatcher;
    // Alive stamps of the three workers (AliveStampNow).
    std::atomic<ULONGLONG> m_nCtApiAlive{0};
    std::atomic<ULONGLONG> m_nCardStatusAlive{0};
    std::atomic<ULONGLONG> m_nRequestAlive{0};
    std::string m_sReaderIdText;
    std::string m_sDisplayName;
    CMemBlock m_idBytes{256};
    CMemBlock m_versionBytes{256};
    CMemBlock m_hwBytes{256};
    CPcScVersion m_firmwareVersion;
    CPcScVersion m_driverVersion;
    std::atomic<BOOL> m_bSkipNextPowerDown{FALSE};
    std::atomic<BOOL> m_bPowerDownSkipped{FALSE};
    std::atomic<DWORD> m_nActiveProtocol{0};
    // 1 absent, 3 present, 5 negotiable, 6 specific.
    std::atomic<DWORD> m_nPcScCardState{1};
    BOOL m_bPlugged = FALSE;
    std::string m_sFriendlyName;
    std::atomic<BOOL> m_bCardReleased{FALSE};
    CMemBlock m_atr{40};
    BYTE m_nCtApiSlot = 0;
    CPcScReaderContext* m_pFirstSlot = nullptr;
    CPcScReaderContext* m_pNextSlot = nullptr;
    HANDLE m_hKeyPipe = INVALID_HANDLE_VALUE;
    std::string m_sKeyPipeName;
    std::atomic<BOOL> m_bSuspended{FALSE};
    CMemBlock m_moduleStoreInfo{8196};
    CMemBlock m_readerInfo{8196};
    CMemBlock m_moduleStoreState{256};
    // 0 not connected, 1 pre-connected, 2 open.
    std::atomic<DWORD> m_nConnectionState{0};
    int m_nBuzzer = -1;
    int m_nBacklightLevel = -1;
    // The display time-out of a back-lit TRX-platform display, bound to this context.
    CDisplayTimeout m_displayTimeout;
    // The last value set through the device-in-use attribute.
    std::atomic<DWORD> m_nDeviceInUse{0};
    // Every successful group entry: the group and the name added to it.
    std::vector<std::string> m_groupNames;
    std::vector<std::string> m_groupReaders;

    // Where the COM objects and control requests reach the reader; none: the reader line's own
    // objects of this context (tests put a scripted reader here).
    IReaderAccess* m_pAccess = nullptr;

    // The reader's prompt manager as the vendor codes see it; a test may put its own link in its
    // place (nullptr: the prompt manager again).
    IPcScPromptLink& PromptLink() { return *m_pPromptLink.load(); }
    void SetPromptLink(IPcScPromptLink* link) { m_pPromptLink = link != nullptr ? link : &m_uiLink; }

private:
    // Under m_clientLock.
    void RecordCtApiClient(DWORD pid, DWORD uid, DWORD tid, const std::string& app);
    bool CtApiClientEnded() const;
    void ForgetEndedCtApiClient();

    CDebugOutputDummy m_noOutput;
    CPcScPromptLinkUiMgr m_uiLink{m_pUiMgr};
    std::atomic<IPcScPromptLink*> m_pPromptLink{&m_uiLink};
};

// The count raised each time a reader is opened or closed by the service or its connection state
// changes; the control requests report it.
std::atomic<DWORD>& ReaderChangeCounter();
