// The batch-signature manager: the remaining-verifications query, the status thread that feeds the
// prompt, and the rewrite of PERFORM VERIFICATION.
#include "cardsvc/control/stack_signature_mgr.h"

#include <chrono>
#include <exception>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "platform/base/clock.h"

namespace {

constexpr char kQuery[] = "80 61 82 00 00";
// Process puts these four bytes behind the client's data and adds their number to Lc, so the
// length there follows the size of this array. They are also the tag PinCommandOptions gives for a
// reader that does not show its own dialog.
constexpr BYTE kStapleTail[] = {0xF0, 0x02, 0x00, 0x00};
// The one failed exchange that GetRemainingPVs reports as kLocked; CheckStatus then leaves the
// prompt open, while other errors close it.
constexpr signed char kErrCtLock = -21;
// How often a status thread looks at its stop flag.
constexpr auto kStopLookEvery = std::chrono::milliseconds(10);

// Holds the manager lock for a scope.
class LockHold {
public:
    // GetRemainingPVs leaves by many returns and may throw, so the destructor has to be what
    // unlocks.
    explicit LockHold(CCriticalSectionEx& lock) : lock_(lock) { lock_.Lock(); }
    ~LockHold() { lock_.Unlock(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    CCriticalSectionEx& lock_;
};

}  // namespace

// Waits, because the threads work on this object's members; a thread that is still joinable when
// destroyed would also terminate the process.
CStackSignatureMgr::~CStackSignatureMgr() { EndStatusThreads(true); }

void CStackSignatureMgr::Log(const std::string& text) const {
    if (m_pContext != nullptr && m_pContext->m_pDebug != nullptr) m_pContext->Log(text);
}

// Holds m_lock over the whole exchange, so the status thread's query and a client's rewritten
// command cannot overlap at the reader. Works whether or not the manager is active, since
// SetCtOpen uses it to find that out.
int CStackSignatureMgr::GetRemainingPVs() {
    LockHold hold(m_lock);
    try {
        Log("SSM: GetRemainingPVs - Start");
        CPcScCtApiDll* ctApi = m_pContext != nullptr ? m_pContext->m_pCtApi : nullptr;
        if (ctApi == nullptr) return kError;
        BYTE dad = 1, sad = 2;
        CMemBlock command(kQuery);
        CMemBlock answer(CPcScCtApiDll::kAnswerSize);
        if (!ctApi->Data(dad, sad, command, answer)) {
            Log("SSM: Returns <" + std::to_string(static_cast<int>(ctApi->GetLastResult())) + ">");
            return ctApi->GetLastResult() == kErrCtLock ? kLocked : kError;
        }
        Log("SSM: > " + HexLine(answer));
        const DWORD length = answer.GetLength();
        const BYTE* bytes = answer.GetData();
        // The status is the last two bytes, high byte first. An answer shorter than that gives 0,
        // which matches neither test below and ends as kError.
        const unsigned status = length < 2 ? 0u : (bytes[length - 2] << 8u) | bytes[length - 1];
        if (status == 0x6D00) {
            Log("SSM: NoStapleSignatureModule");
            return kNoModule;
        }
        // Exactly two count bytes and the status: 00 05 01 90 00 also ends in 90 00 but is an
        // error. m_nRemaining changes only here, so a failed query keeps the last good count.
        if (status == 0x9000 && length == 4) {
            const int count = bytes[0] * 256 + bytes[1];
            m_nRemaining = static_cast<WORD>(count);
            Log("SSM: " + std::to_string(count) + " PINs Left");
            return count;
        }
        Log("SSM: Error");
        return kError;
    } catch (const std::exception&) {
        Log("#FEHLER - Internal Error in <CStackSignatureMgr::GetRemainingPVs>");
        return kError;
    }
}

BOOL CStackSignatureMgr::SetCtOpen() {
    try {
        // The thread of an earlier opening ends first: there is never more than one checking.
        EndStatusThreads(false);
        const int remaining = GetRemainingPVs();
        // A count of 0 still means that the module is there, so it activates the manager too; only
        // the negative errors do not. The flag is set before the thread starts because CheckStatus
        // does nothing while it is FALSE.
        m_bActive = remaining >= 0 ? TRUE : FALSE;
        if (m_bActive) {
            std::lock_guard guard(m_threadLock);
            // The thread gets its own shared pointers to the two flags, which therefore stay valid
            // while this entry is moved into m_threads and later out of it.
            StatusThread status;
            auto stop = status.stop;
            auto done = status.done;
            // The period counts from the opening, not from when the thread first runs.
            const std::uint64_t start = platform::GetClock().SteadyMs();
            status.thread = std::thread([this, stop, done, start] {
                CheckStatusThread(stop, start);
                *done = true;
            });
            m_threads.push_back(std::move(status));
        }
    } catch (const std::exception&) {
        Log("#FEHLER - Internal Error in <CStackSignatureMgr::SetCtOpen>");
    }
    return m_bActive.load();
}

BOOL CStackSignatureMgr::Reset() {
    Log("CStackSignatureMgr::Reset ()");
    // Cleared before the thread is told to stop, so a check that begins in between returns at once
    // instead of asking a closed reader.
    m_bActive = FALSE;
    EndStatusThreads(false);
    m_nRemaining = 0;
    return 1;
}

void CStackSignatureMgr::EndStatusThreads(bool wait) {
    std::vector<StatusThread> ending;
    {
        std::lock_guard guard(m_threadLock);
        {
            // The flags are atomic, yet they are set under m_stopLock: otherwise a thread could
            // test its flag, miss the notification and sleep out its full wait.
            std::lock_guard stopGuard(m_stopLock);
            for (StatusThread& status : m_threads) *status.stop = true;
        }
        m_stopChanged.notify_all();
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            // A thread still inside a check stays in the list with its stop flag set; a later call
            // or the destructor joins it.
            if (wait || it->done->load()) {
                ending.push_back(std::move(*it));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after m_threadLock is released, so other callers do not have to wait for a running
    // check as well.
    for (StatusThread& status : ending)
        if (status.thread.joinable()) status.thread.join();
}

void CStackSignatureMgr::CheckStatusThread(const std::shared_ptr<std::atomic<bool>>& stop, std::uint64_t start) {
    Log("SSM: Starte CheckStatusThread...");
    try {
        platform::Clock& clock = platform::GetClock();
        std::uint64_t last = start;
        for (;;) {
            {
                std::unique_lock lock(m_stopLock);
                // This wait runs in real time, while the period below is measured on the platform
                // clock. The lock is released before CheckStatus, so a stop request need not wait
                // for an exchange with the reader.
                if (m_stopChanged.wait_for(lock, kStopLookEvery, [&] { return stop->load(); })) break;
            }
            // About once a second on the platform clock (tests move it).
            const std::uint64_t now = clock.SteadyMs();
            if (now - last < kCheckPeriodMs) continue;
            // Counted from this check, so a late one moves the next and none are made up: with
            // last at 5000, a look at 6004 checks, and the next is due from 7004.
            last = now;
            CheckStatus();
        }
    } catch (const std::exception&) {
        Log("#FEHLER - Internal Error in <CStackSignatureMgr::CheckStatusThread>");
    }
    Log("SSM: Beende CheckStatusThread...");
}

// Runs both on the status thread and, at the end of Process, on the client's thread.
int CStackSignatureMgr::CheckStatus() {
    if (!m_bActive) return 0;
    try {
        const int remaining = GetRemainingPVs();
        CPcScReaderUiMgr* prompt = m_pContext != nullptr ? m_pContext->m_pUiMgr.get() : nullptr;
        if (remaining < 0) {
            Log("#SSM: err=" + std::to_string(remaining));
            if (remaining == kLocked) {
                Log("#SSM: Timeout ()");
            } else if (prompt != nullptr) {
                prompt->ClosePipe();
            }
            return 1;
        }
        CMemBlock count(4);
        count.AppendDword(static_cast<DWORD>(remaining));
        if (prompt != nullptr) prompt->SendKeyEvent(CPcScReaderUiMgr::kStackPinCountWord, count);
    } catch (const std::exception&) {
        Log("#FEHLER - Internal Error in <CStackSignatureMgr::CheckStatus>");
    }
    return 1;
}

DWORD CStackSignatureMgr::Process(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) {
    if (!m_bActive) return kPassOn;
    Log("SSM: Process - Start");
    const BYTE* bytes = command.GetData();
    const DWORD length = command.GetLength();
    // The length is tested before the bytes are read; six means the five header bytes and at least
    // one more.
    if (dad != 1 || length < 6 || bytes[0] != 0x20 || bytes[1] != 0x18) {
        Log("SSM: No valid APDU");
        return kPassOn;
    }
    // Lc is one byte: a command that has no room for the four more bytes goes on as it is rather
    // than with a length that wrapped round.
    if (bytes[4] > 0xFF - sizeof kStapleTail) {
        // The limit is 255 - 4 = 251: an Lc of FB becomes FF, while FC is passed on.
        Log("SSM: No valid APDU");
        return kPassOn;
    }
    try {
        LockHold hold(m_lock);
        Log("SSM: APDU OK");
        // A copy, so the client's own command stays unchanged.
        CMemBlock rewritten(command.GetData(), length);
        rewritten.AppendBytes(kStapleTail, sizeof kStapleTail);
        rewritten.GetBytes()[4] = static_cast<BYTE>(bytes[4] + sizeof kStapleTail);
        Log("SSM: Modifying APDU to <" + HexLine(rewritten) + ">");
        CPcScCtApiDll* ctApi = m_pContext != nullptr ? m_pContext->m_pCtApi : nullptr;
        if (ctApi != nullptr) ctApi->Data(dad, sad, rewritten, answer);
        Log("SSM: Return from CT");
    } catch (const std::exception&) {
        Log("#FEHLER - Internal Error in <CStackSignatureMgr::Process>");
    }
    // The lock was released with the try block and is taken again by the query. Asking now shows
    // the prompt the new count without waiting for the next period.
    CheckStatus();
    return 0;
}
