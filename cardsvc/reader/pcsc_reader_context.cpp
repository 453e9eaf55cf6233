// The reader context's own operations: its channel, the CT-API client record and the suspension.
#include "cardsvc/reader/pcsc_reader_context.h"

#include "cardsvc/control/stack_signature_mgr.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_ctapi_mgr.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "cardsvc/reader/pcsc_service_device.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

// The function-local static is built on the first call, so code that runs before main's start in
// other files finds the counter ready. Callers get the reference itself and raise the one shared
// value.
std::atomic<DWORD>& ReaderChangeCounter() {
    static std::atomic<DWORD> counter{0};
    return counter;
}

CPcScReaderContext::CPcScReaderContext()
    : m_pDevice(std::make_unique<CPcScServiceDevice>()),
      m_pUiMgr(std::make_unique<CPcScReaderUiMgr>()),
      m_pStackSignatureMgr(std::make_unique<CStackSignatureMgr>()) {
    // From here until the reader line sets its channel, Log has an object to write to, so no
    // caller needs a null check.
    m_pDebug = &m_noOutput;
    m_pStackSignatureMgr->Bind(this);
    m_displayTimeout.SetContext(this);
}

CPcScReaderContext::~CPcScReaderContext() {
    // Their threads use the context: they end before any of it goes.
    m_pStackSignatureMgr.reset();
    m_pUiMgr.reset();
    ReleaseCtApi();
    if (m_hCtApiClientProcess != nullptr) CloseHandle(m_hCtApiClientProcess);
    if (m_hSuspender != nullptr) CloseHandle(m_hSuspender);
}

namespace {
// Guards the links between the slots that share a binding.
std::mutex& SlotChainLock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

// `first` must head its chain and already have its binding: both are taken over as they stand, and
// this slot must not be linked yet. The walk finds the tail, and the new slot goes behind it.
void CPcScReaderContext::ShareCtApiOf(CPcScReaderContext& first) {
    std::lock_guard chain(SlotChainLock());
    CPcScReaderContext* last = &first;
    while (last->m_pNextSlot != nullptr) last = last->m_pNextSlot;
    last->m_pNextSlot = this;
    m_pFirstSlot = &first;
    m_pOwnCtApi = first.m_pOwnCtApi;
    m_pCtApi = first.m_pCtApi;
    // With slots 0 and 1 in the chain the tail is 1, so the new slot gets 2. Slots keep their
    // numbers when another one leaves.
    m_nCtApiSlot = static_cast<BYTE>(last->m_nCtApiSlot + 1);
}

void CPcScReaderContext::ReleaseCtApi() {
    std::lock_guard chain(SlotChainLock());
    // Picked before the links are cleared below: the next slot, or for the last one the first
    // slot. A reader without a chain gets no heir.
    CPcScReaderContext* heir = m_pNextSlot != nullptr ? m_pNextSlot : m_pFirstSlot;
    if (m_pFirstSlot != nullptr) {
        // A later slot: its neighbours close the gap.
        for (CPcScReaderContext* slot = m_pFirstSlot; slot != nullptr; slot = slot->m_pNextSlot)
            if (slot->m_pNextSlot == this) {
                slot->m_pNextSlot = m_pNextSlot;
                break;
            }
        for (CPcScReaderContext* slot = m_pNextSlot; slot != nullptr; slot = slot->m_pNextSlot)
            slot->m_pFirstSlot = m_pFirstSlot;
    } else if (m_pNextSlot != nullptr) {
        // The first slot: the next one heads the rest.
        CPcScReaderContext* head = m_pNextSlot;
        // A null first-slot link marks the head. The remaining slots must point to the new head,
        // because a later release starts its walk there.
        head->m_pFirstSlot = nullptr;
        for (CPcScReaderContext* slot = head->m_pNextSlot; slot != nullptr; slot = slot->m_pNextSlot)
            slot->m_pFirstSlot = head;
    }
    m_pFirstSlot = m_pNextSlot = nullptr;
    // Only when another slot still holds the binding and it works on this slot's context is it
    // moved to the heir. A second call finds links and binding empty and does nothing, so the
    // destructor may repeat the reader line's call.
    if (m_pOwnCtApi && m_pOwnCtApi.use_count() > 1 && m_pOwnCtApi->GetContext() == this && heir != nullptr) {
        // Under the CT lock: no worker of the other slot is inside the binding meanwhile.
        const BOOL locked = m_pOwnCtApi->Lock();
        m_pOwnCtApi->SetContext(heir);
        if (locked) m_pOwnCtApi->Unlock();
    }
    m_pCtApi = nullptr;
    m_pOwnCtApi.reset();
}

void CPcScReaderContext::Log(const std::string& text) const { m_pDebug->Write(text.c_str(), TRUE); }

void CPcScReaderContext::Log(const char* text) const {
    if (Logging()) m_pDebug->Write(text, TRUE);
}

bool CPcScReaderContext::Logging() const {
    // The dummy channel is recognised by its type, so it counts as writing nowhere whatever
    // IsEnabled says.
    return m_pDebug->IsEnabled() && dynamic_cast<const CDebugOutputDummy*>(m_pDebug) == nullptr;
}

// Replaces the holder without asking whether it still runs and starts the binding count again at
// 1, unlike BindCtApiClient. The user and thread ids change places in the inner call, and the
// compiler would not notice a mix-up.
void CPcScReaderContext::SetCtApiClient(DWORD pid, DWORD tid, const std::string& app, DWORD uid) {
    std::lock_guard lock(m_clientLock);
    RecordCtApiClient(pid, uid, tid, app);
}

void CPcScReaderContext::RecordCtApiClient(DWORD pid, DWORD uid, DWORD tid, const std::string& app) {
    // Compared before the pid is overwritten; a repeated record of the same process does not wake
    // the card-status worker.
    const bool holderChanged = m_nCtApiClientPid != pid;
    if (m_hCtApiClientProcess != nullptr) CloseHandle(m_hCtApiClientProcess);
    m_hCtApiClientProcess = pid != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
    m_nCtApiClientPid = pid;
    m_nCtApiClientUid = pid != 0 ? uid : 0;
    m_nCtApiClientTid = tid;
    m_sCtApiClientApp = app;
    m_nCtApiBindings = pid != 0 ? 1 : 0;
    // The card-status worker takes the card from the smart-card subsystem for a new holder, and
    // gives it back when the hold ends, at once rather than at its next look.
    if (holderChanged && m_hCardStatusChanged != nullptr) SetEvent(m_hCardStatusChanged);
}

bool CPcScReaderContext::CtApiClientEnded() const {
    DWORD code = STILL_ACTIVE;
    // Without a process handle the answer is true, so CtApiClientHolds and CheckCtApiClient look
    // at the handle first. A failed exit-code query counts as still running.
    return m_hCtApiClientProcess == nullptr || (GetExitCodeProcess(m_hCtApiClientProcess, &code) && code != STILL_ACTIVE);
}

void CPcScReaderContext::ForgetEndedCtApiClient() {
    // Logged first, since the next call clears the pid.
    Log("PAT: CTAPI Process <PID:" + std::to_string(m_nCtApiClientPid.load()) + "> is not longer active");
    RecordCtApiClient(0, 0, 0, std::string());
    ++m_nLostCtApiClients;
}

BOOL CPcScReaderContext::BindCtApiClient(DWORD pid, DWORD uid, DWORD tid, const std::string& app) {
    std::lock_guard lock(m_clientLock);
    const DWORD holder = m_nCtApiClientPid;
    if (holder != 0 && holder != pid) {
        if (!CtApiClientEnded()) return FALSE;
        ForgetEndedCtApiClient();
    }
    // The pid is read again because an ended holder may just have been cleared. A further binding
    // renews thread and application but keeps the process handle and user.
    if (m_nCtApiClientPid == pid && pid != 0) {
        ++m_nCtApiBindings;
        m_nCtApiClientTid = tid;
        m_sCtApiClientApp = app;
        return TRUE;
    }
    RecordCtApiClient(pid, uid, tid, app);
    return TRUE;
}

void CPcScReaderContext::UnbindCtApiClient(DWORD pid) {
    std::lock_guard lock(m_clientLock);
    if (pid == 0 || m_nCtApiClientPid != pid) return;
    // After two bindings the first release lowers the count from 2 to 1, and the second clears the
    // record and closes the handle.
    if (m_nCtApiBindings > 1) {
        --m_nCtApiBindings;
        return;
    }
    RecordCtApiClient(0, 0, 0, std::string());
}

bool CPcScReaderContext::HeldByCtApiClient(DWORD pid) const {
    std::lock_guard lock(m_clientLock);
    return pid != 0 && m_nCtApiClientPid == pid;
}

bool CPcScReaderContext::CtApiClientHolds() const {
    // The smart-card subsystem's every request asks: without a client, no lock is taken.
    if (m_nCtApiClientPid == 0) return false;
    // The record may have changed since the unlocked look, so the pid is tested again; the lock
    // also keeps the handle from being closed during the query.
    std::lock_guard lock(m_clientLock);
    // A client whose process cannot be watched counts as holding until it lets go.
    return m_nCtApiClientPid != 0 && (m_hCtApiClientProcess == nullptr || !CtApiClientEnded());
}

BOOL CPcScReaderContext::CheckCtApiClient() {
    std::lock_guard lock(m_clientLock);
    if (m_nCtApiClientPid == 0 || m_hCtApiClientProcess == nullptr || !CtApiClientEnded()) return FALSE;
    ForgetEndedCtApiClient();
    return TRUE;
}

void CPcScReaderContext::SetSuspended(BOOL suspended, DWORD byProcess) {
    {
        std::lock_guard lock(m_suspenderLock);
        if (m_hSuspender != nullptr) CloseHandle(m_hSuspender);
        m_hSuspender = suspended && byProcess != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, byProcess) : nullptr;
        // If the process cannot be opened, the suspension still takes effect but has no process to
        // watch, so LiftOrphanedSuspension leaves it alone.
        m_nSuspenderPid = m_hSuspender != nullptr ? byProcess : 0;
    }
    // The flag changes before the event is set, so a worker woken by it reads the new value.
    m_bSuspended = suspended;
    if (m_hSuspendChanged != nullptr) SetEvent(m_hSuspendChanged);
}

BOOL CPcScReaderContext::LiftOrphanedSuspension() {
    DWORD pid = 0;
    {
        std::lock_guard lock(m_suspenderLock);
        DWORD code = STILL_ACTIVE;
        if (!m_bSuspended || m_hSuspender == nullptr || !GetExitCodeProcess(m_hSuspender, &code) || code == STILL_ACTIVE)
            return FALSE;
        // Copied for the log line, as SetSuspended resets it. The lock must end with this block:
        // SetSuspended takes the same non-recursive mutex and would otherwise deadlock.
        pid = m_nSuspenderPid;
    }
    Log("PAT: CT_SUSPEND process <PID:" + std::to_string(pid) + "> has ended without CT_RESUME: resumed");
    SetSuspended(FALSE);
    return TRUE;
}
