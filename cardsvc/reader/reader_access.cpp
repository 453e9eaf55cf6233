/*
 * Answers IReaderAccess from the objects that hang on one reader context. Exchanges, card power
 * and the contrast and backlight levels go through a CtApiUse, which locks the CT-API binding for
 * one call, hands it out only while it is open and unlocks it at the end of the scope. Those calls
 * are refused when the binding is missing, cannot be locked or is closed. Waiting for the CT-API
 * to close takes no such lock and relies on an event the binding sets. ReaderAccess picks the
 * access stored in the context, or its own one when there is none.
 */
#include "cardsvc/reader/reader_access.h"

#include "cardsvc/control/stack_signature_mgr.h"

#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "cardsvc/reader/pcsc_service_device.h"
#include "cardsvc/reader/reader_line.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"

namespace {

// The service's lock of the reader's CT-API, held for one use.
class CtApiUse {
public:
    // Lock() can refuse, so its outcome is kept: the destructor then gives back only a lock this
    // object really took. A null binding counts as not locked.
    explicit CtApiUse(CPcScCtApiDll* ctApi) : m_pCtApi(ctApi), m_bLocked(ctApi != nullptr && ctApi->Lock()) {}
    ~CtApiUse() {
        if (m_bLocked) m_pCtApi->Unlock();
    }
    // A copy would unlock the binding a second time.
    CtApiUse(const CtApiUse&) = delete;
    CtApiUse& operator=(const CtApiUse&) = delete;
    // The binding while it is locked and open.
    CPcScCtApiDll* Open() const { return m_bLocked && m_pCtApi->IsOpen() ? m_pCtApi : nullptr; }

private:
    CPcScCtApiDll* m_pCtApi;
    BOOL m_bLocked;
};

CSuVersion VersionOf(const CPcScVersion& version) {
    CSuVersion result;
    for (int i = 0; i < 4; ++i) result[i] = version.bytes[i];
    result.m_nValid = version.valid;
    return result;
}

}  // namespace

// Counts the sleeps it asked for, not measured time, so the bound is rounded up to the next 10 ms.
// With a bound of 25 it looks at 0, 10, 20 and 30, and gives up at 30; with a bound of 0 it looks
// once.
BOOL IReaderAccess::WaitCtApiClosed(DWORD boundMs) {
    constexpr DWORD kLookMs = 10;
    for (DWORD waited = 0; IsCtApiOpen(); waited += kLookMs) {
        if (waited >= boundMs) return FALSE;
        Sleep(kLookMs);
    }
    return TRUE;
}

BOOL CPcScReaderAccess::IsCtApiOpen() { return m_context.m_pCtApi != nullptr && m_context.m_pCtApi->IsOpen(); }

BOOL CPcScReaderAccess::WaitCtApiClosed(DWORD boundMs) {
    CPcScCtApiDll* ctApi = m_context.m_pCtApi;
    if (ctApi == nullptr || !ctApi->IsOpen()) return TRUE;
    // The binding sets the event each time it opens or closes: the wait ends with the CT-API
    // manager's close, not at the next look.
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Without an event the polling base version still keeps the promise, only with a coarser end.
    if (changed == nullptr) return IReaderAccess::WaitCtApiClosed(boundMs);
    // Registered before the state is looked at again: a close that falls between the two steps is
    // seen by IsOpen() or has already set the event, so it cannot be missed.
    ctApi->AddOpenWatcher(changed);
    platform::Clock& clock = platform::GetClock();
    // A fixed end, so that wake-ups which are not a close do not lengthen the wait. With a bound
    // of 500, an event at 200 that finds the binding still open leaves 300 to wait.
    const std::uint64_t end = clock.SteadyMs() + boundMs;
    BOOL closed = !ctApi->IsOpen();
    for (std::uint64_t now = clock.SteadyMs(); !closed && now < end; now = clock.SteadyMs()) {
        WaitForSingleObject(changed, static_cast<DWORD>(end - now));
        // The event alone proves nothing, since opening sets it too and the wait may have timed
        // out; only IsOpen() decides.
        closed = !ctApi->IsOpen();
    }
    // The watcher goes before the handle is closed, otherwise the binding could set a handle that
    // no longer belongs to this wait.
    ctApi->RemoveOpenWatcher(changed);
    CloseHandle(changed);
    return closed;
}

std::string CPcScReaderAccess::GetHardwareTag() { return m_context.m_sHardwareTag; }

void CPcScReaderAccess::SignalReopen() {
    if (m_context.m_hReopen != nullptr) SetEvent(m_context.m_hReopen);
}

int CPcScReaderAccess::Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer, DWORD maxAnswer) {
    CtApiUse use(m_context.m_pCtApi);
    CPcScCtApiDll* ctApi = use.Open();
    if (ctApi == nullptr) return -128;
    // A failed exchange must not come back as 0, which means success, so a failure without a
    // result code of its own becomes -128.
    if (!ctApi->Data(dad, sad, command, answer)) return ctApi->GetLastResult() != 0 ? ctApi->GetLastResult() : -128;
    // Checked after the exchange: the command has been carried out by then, and `answer` keeps its
    // full length although the result is -11.
    if (answer.GetLength() > maxAnswer) return -11;
    return 0;
}

BOOL CPcScReaderAccess::DeactivateICC() {
    CtApiUse use(m_context.m_pCtApi);
    CPcScCtApiDll* ctApi = use.Open();
    // The binding reports success here as 0, unlike the display setters below, whose result is
    // passed on as it is.
    return ctApi != nullptr && ctApi->DeactivateICC(m_context.m_nCtApiSlot) == 0;
}

BOOL CPcScReaderAccess::SetDisplayContrast(BYTE value) {
    CtApiUse use(m_context.m_pCtApi);
    CPcScCtApiDll* ctApi = use.Open();
    return ctApi != nullptr && ctApi->SetDisplayContrast(value);
}

BOOL CPcScReaderAccess::SetDisplayBacklight(BYTE value) {
    CtApiUse use(m_context.m_pCtApi);
    CPcScCtApiDll* ctApi = use.Open();
    return ctApi != nullptr && ctApi->SetDisplayBacklight(value);
}

BOOL CPcScReaderAccess::SetDisplayTimeout(DWORD seconds) {
    // The time-out object lives in the context itself, yet setting it is refused while there is no
    // request manager.
    return m_context.m_pRequestMgr && m_context.m_displayTimeout.Set(seconds, FALSE);
}

void CPcScReaderAccess::SetCardReleased(BYTE released) {
    // Loaded once, so that the pointer tested is also the pointer called.
    if (CPcScCardStatusMgr* manager = m_context.m_pCardStatusMgr.load()) manager->SetCardReleased(released != 0);
}

DWORD CPcScReaderAccess::ReaderEscape(DWORD controlCode, const CMemBlock& input, CMemBlock& output) {
    if (!m_context.m_pRequestMgr) return ERROR_NOT_SUPPORTED;
    return m_context.m_pRequestMgr->Vendor().ReaderEscape(controlCode, input, output);
}

void CPcScReaderAccess::QueryReaderOptions() {
    if (m_context.m_pThread != nullptr) m_context.m_pThread->QueryReaderOptions();
}

void CPcScReaderAccess::FillListRecord(ReaderListRecord& record) {
    CPcScReaderContext& c = m_context;
    record.m_nReaderId = c.m_nReaderId;
    record.m_sReaderIdText = c.m_sReaderIdText;
    record.m_version = c.m_versionBytes;
    // An empty name leaves whatever the caller had already put into the record.
    if (!c.m_sDisplayName.empty()) record.m_sDisplayName = c.m_sDisplayName;
    record.m_idBytes = c.m_idBytes;
    record.m_hwBytes = c.m_hwBytes;
    record.m_sHardwareTag = c.m_sHardwareTag;
    record.m_bDisplayContrastSupported = c.m_bDisplayContrastSupported;
    record.m_nModelClass = c.m_nModelClass;
    record.m_nConnectionState = c.m_nConnectionState;
    record.m_sPcScDeviceName = c.m_sPcScDeviceName;
    record.m_nSlot = c.m_nSlot;
    record.m_nCardState = c.m_nCardState;
    record.m_atr = c.m_atr;
    record.m_bPcScActive = c.m_pDevice != nullptr && c.m_pDevice->IsOpen();
    record.m_nActivationId = c.m_nActivationId;
    record.m_nCheckStatusInterval = c.m_nCardStatusInterval;
    record.m_firmwareVersion = VersionOf(c.m_firmwareVersion);
    record.m_driverVersion = VersionOf(c.m_driverVersion);
    record.m_nBuzzer = c.m_nBuzzer;
    record.m_nDisplayTimeout = c.m_displayTimeout.Get(FALSE);
    record.m_stamps[0] = c.m_nCtApiAlive;
    record.m_stamps[1] = c.m_nCardStatusAlive;
    record.m_stamps[2] = c.m_nRequestAlive;
    // Emptied first, so that filling the same record twice does not list the names twice.
    record.m_pcscReaders.clear();
    // Names and readers are paired by index and the shorter list ends the loop: three groups with
    // two readers give two pairs.
    for (std::size_t i = 0; i < c.m_groupNames.size() && i < c.m_groupReaders.size(); ++i)
        record.m_pcscReaders.emplace_back(c.m_groupNames[i], c.m_groupReaders[i]);
    record.m_moduleStoreInfo = c.m_moduleStoreInfo;
    record.m_readerInfo = c.m_readerInfo;
    record.m_moduleStoreState = c.m_moduleStoreState;
}

DWORD CPcScReaderAccess::GetActivationId() { return m_context.m_nActivationId; }

DWORD CPcScReaderAccess::IncrementActivationId() {
    if (m_context.m_pCtApi != nullptr) m_context.m_pCtApi->IncrementActivationId();
    // Read back from the context in either case, so without a binding the caller gets the id
    // unchanged.
    return m_context.m_nActivationId;
}

void CPcScReaderAccess::SetAuthCode(const CMemBlock& code, DWORD user) {
    if (m_context.m_pCtApi != nullptr) m_context.m_pCtApi->SetAuthCode(code, user);
}

BOOL CPcScReaderAccess::VerifyAuthCode(const CMemBlock& code, DWORD user) {
    return m_context.m_pCtApi != nullptr && m_context.m_pCtApi->VerifyAuthCode(code, user);
}

BOOL CPcScReaderAccess::WaitCardInserted(DWORD waitMs) {
    // Returns at once, without waiting out `waitMs`, when the context has no such event.
    if (!m_context.m_evCardInserted) return FALSE;
    return WaitForSingleObject(m_context.m_evCardInserted->GetHandle(), waitMs) == WAIT_OBJECT_0;
}

BOOL CPcScReaderAccess::ProcessBatchSignature(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) {
    return m_context.m_pStackSignatureMgr->Process(dad, sad, command, answer) == 0;
}

// The fallback points into this very object, so the pointer taken from it must not outlive the
// ReaderAccess.
ReaderAccess::ReaderAccess(CPcScReaderContext& context)
    : m_line(context), m_pAccess(context.m_pAccess != nullptr ? context.m_pAccess : &m_line) {}
