/*
 * Runs the open, command and close calls of one reader and shares it between processes through
 * mutexes, three hand-over events and a stored owner PID. A set initOk_ means the reader is free:
 * CtInit resets it, stores its PID and opens the device, and CtClose gives all this back through
 * ReleaseReaderLock. An application that finds the PC/SC service holding the reader first asks it
 * to let go. Commands pass from LockedCtData to CtData, which answers them here or forwards them
 * to the reader. Locks are taken in the order initMutex_, dataMutex_, ispidMutex_, and reentry_
 * refuses nested calls.
 */
#include "rdrlink32/reader/ct_api_base.h"

#include <cstdio>
#include <string>

#include "common/data/exception_ext.h"
#include "common/system/debug_output.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// Passed to Unlock where a method has finished with the mutex. A refused nested call passes 1
// instead, because the outer call still needs its own hold.
constexpr int kReleasesOnExit = 5;

std::string Num(long value) { return std::to_string(value); }

// The text ends with the parenthesis that the caller opened, as in "CT_INIT (1,52 PID: 7 TID: 9)".
std::string ProcessAndThread() {
    return " PID: " + Num(GetCurrentProcessId()) + " TID: " + Num(GetCurrentThreadId()) + ")";
}

// A lock that was not had. An abandoned mutex is owned all the same: it is released at once, so
// that a holder killed in the middle of a call leaves the reader lockable for the next call.
bool TakeLock(CMutexExt& mutex, DWORD ms) {
    if (mutex.Lock(ms)) return true;
    if (mutex.GetWaitResult() == WAIT_ABANDONED) mutex.Unlock(kReleasesOnExit);
    return false;
}

// Codes without a case of their own, among them kInitNoDevice and kInitUnexpectedEvent, reach the
// caller as ERR_HTSI.
signed char ResultOfInitCode(int code) {
    switch (code) {
        case kInitReaderBusy:
            return ERR_CT_BUSY;
        case kInitNotReleased:
            return ERR_CT_NOT_RELEASED;
        case kInitConnectRefused:
            return ERR_CT_CONNECT;
        case kInitLockLost:
            return ERR_CT_LOCK;
        default:
            return ERR_HTSI;
    }
}

// 0 when the event was made, else the system's error (or the code of the suite's exception when
// its access list could not be built). A reader whose event is missing still works for its own
// process; the hand-over with the service then fails and says so.
DWORD CreateHandoverEvent(CHandoverEvent& event, BOOL initialState) {
    try {
        if (event.Create(initialState)) return 0;
        // Creation can fail with no system error set. ERROR_GEN_FAILURE then stands in, because a
        // 0 in eventErrors_ would be reported as "OK".
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    } catch (const CExceptionExt& e) {
        return static_cast<DWORD>(e.GetCode());
    } catch (...) {
        return 1000;
    }
}

std::string CreationResult(DWORD error) {
    return error == 0 ? "OK" : "FEHLER (ERR:<" + std::to_string(error) + ">)";
}

// Bytes 34 12 00 00 give 0x1234. The top byte is widened to DWORD before the shift, since a value
// from 0x80 up would not fit a signed int once shifted by 24.
DWORD LittleEndianDword(const BYTE* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

}  // namespace

// USB readers are numbered from 1 with two digits, so eReaderTypeUsbFirst gives "USB01". Processes
// meet on a reader through these names, so a changed suffix would separate them.
std::string CCtApiBase::MutexSuffix(ReaderId id) {
    if (id == eReaderTypeKb) return "KB01";
    if (id == eReaderTypeLpt) return "LPT01";
    char text[16];
    std::snprintf(text, sizeof text, "USB%02d", id - eReaderTypeUsbFirst + 1);
    return text;
}

// Keyboard and parallel readers have no number in their event names ("KB") although their mutex
// names carry one ("KB01"); USB readers use the same suffix for both.
std::string CCtApiBase::EventSuffix(ReaderId id) {
    if (id == eReaderTypeKb) return "KB";
    if (id == eReaderTypeLpt) return "LPT";
    return MutexSuffix(id);
}

// A failed event does not stop construction: its error is kept in eventErrors_ in the order
// pcscActive_, requestRelease_, initOk_, which EventCreationText relies on. initOk_ is created
// set, because set means free, and the other two start reset.
CCtApiBase::CCtApiBase(ReaderId readerId)
    : requestRelease_("XX_CTAPI_PCSC_REQ_RELEASE_" + EventSuffix(readerId)),
      pcscActive_("XX_CTAPI_PCSC_IS_ACTIVE_" + EventSuffix(readerId)),
      initOk_("XX_CTAPI_CTAPI_INIT_OK_" + EventSuffix(readerId)),
      ownChannel_(std::make_unique<CDebugOutputDummy>()),
      readerId_(readerId),
      cells_(CReaderOwnerCells::Acquire()) {
    // The dummy channel makes Log usable before a real debug output has been given.
    channel_ = ownChannel_.get();
    closeEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    eventErrors_[0] = CreateHandoverEvent(pcscActive_, FALSE);
    eventErrors_[1] = CreateHandoverEvent(requestRelease_, FALSE);
    eventErrors_[2] = CreateHandoverEvent(initOk_, TRUE);
    initMutex_.Create("MTX_CTINIT_" + MutexSuffix(readerId));
    dataMutex_.Create("MTX_CTDATA_" + MutexSuffix(readerId));
    ispidMutex_.Create("MTX_ISPID_" + MutexSuffix(readerId));
}

// Frees the reader for other processes if this object still has it open. Exceptions end here,
// since one leaving a destructor would terminate the process.
CCtApiBase::~CCtApiBase() {
    try {
        ReleaseReaderLock();
    } catch (...) {
    }
    if (closeEvent_ != nullptr) CloseHandle(closeEvent_);
}

void CCtApiBase::Log(const std::string& text) const { LogLine(channel_, text); }

std::string CCtApiBase::EventCreationText() const {
    return CreationResult(eventErrors_[0]) + ", " + CreationResult(eventErrors_[1]) + ", " +
           CreationResult(eventErrors_[2]);
}

// Reports only the first error in the order of eventErrors_; EventCreationText gives all three
// results.
std::string CCtApiBase::EventCreationSummary() const {
    for (DWORD error : eventErrors_)
        if (error != 0) return CreationResult(error);
    return "OK";
}

// Without the shared cells the answer is PID_NOT_VALID, the same as for a reader nobody owns, and
// SetOwnerPid drops its value.
DWORD CCtApiBase::GetOwnerPid() const { return cells_ ? cells_->Read(readerId_) : PID_NOT_VALID; }

void CCtApiBase::SetOwnerPid(DWORD pid) {
    if (cells_) cells_->Write(readerId_, pid);
}

void CCtApiBase::LogOwnerPid() {
    Log("Reader " + Num(readerId_) + ": Owner PID <" + Num(static_cast<long>(GetOwnerPid())) + ">");
}

// The CTN is a number the caller picks, so it is not enough by itself: the process must also run
// as a privileged user. Otherwise CtInit treats the caller as an ordinary application.
bool CCtApiBase::ServiceMayOpenAs(WORD ctn) const {
    return ctn >= kCtnServiceFirst && ctn <= kCtnServiceLast &&
           platform::IsPrivilegedUser(platform::CurrentUserId());
}

// Judges the holder by the user its process runs as. No owner, PID 0 or a process whose user
// cannot be read all count as "not the service".
bool CCtApiBase::HolderIsService() const {
    std::uint32_t uid = 0;
    DWORD holder = GetOwnerPid();
    if (holder == 0 || holder == PID_NOT_VALID || !platform::GetProcessUserId(holder, uid)) return false;
    return platform::IsPrivilegedUser(uid);
}

// Takes the locks, clears a dead owner, lets the service hand over if needed, claims the reader
// and only then opens the device. Failures after the claim are thrown as codes, so that one place
// undoes the steps and turns the code into the result.
signed char CCtApiBase::CtInit(WORD ctn, WORD port) {
    const std::string args = Num(ctn) + "," + Num(port);
    Log("CT_INIT_ENTER (" + args + ProcessAndThread());
    if (!TakeLock(initMutex_, kInitLockMs)) {
        Log("#ERROR: Locking CtClose/Mutant Init Failed (" +
            Num(static_cast<long>(initMutex_.GetWaitResult())) + ")");
        return ERR_CT_LOCK;
    }
    if (!TakeLock(dataMutex_, kDataLockMs)) {
        Log("#ERROR: Locking CtClose/Mutant Data Failed (" +
            Num(static_cast<long>(dataMutex_.GetWaitResult())) + ")");
        // The lock already held has to go back here, or later CtInit calls for this reader would
        // run into their time-out.
        initMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    // A nested call finds the flag set and is refused; it gives back one hold of each mutex, the
    // one it took itself.
    if (reentry_ != 0) {
        Log("#ERROR: Recrusive Call");
        dataMutex_.Unlock(1);
        initMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    reentry_ = 1;
    // Each flag records one finished step, so the failure branch undoes exactly what was done. If
    // OpenDevice fails, lockTaken and ownerWritten are true and the other two false: initOk_ and
    // the PID are put back, while the device and pcscActive_ are left alone.
    bool lockTaken = false, pcscSet = false, ownerWritten = false, deviceOpen = false;
    Log("CT_INIT (" + args + ProcessAndThread());
    // Has to come before the wait on initOk_ below: if the last owner has died, this sets the
    // event again, and the reader is found free instead of busy. A failure of the check itself
    // does not stop the opening.
    try {
        CheckActiveProcess();
    } catch (...) {
    }
    // A second CtInit on an open reader succeeds and changes nothing: ctn_ and port_ keep the
    // values of the first call.
    if (IsOpen()) {
        Log("#Warnung: Anwendung versucht einen Ct_Init (), obwohl sie schon die CTAPI ge\xF6"
            "ffnet hat #");
        reentry_ = 0;
        dataMutex_.Unlock(kReleasesOnExit);
        initMutex_.Unlock(kReleasesOnExit);
        return CT_OK;
    }
    ctn_ = ctn;
    port_ = port;
    signed char result = CT_OK;
    try {
        if (ServiceMayOpenAs(ctn)) {
            openerKind_ = eOpenerService;
            Log("\xD6"
                "ffnendes Object: <PC/SC Service>");
        } else {
            openerKind_ = eOpenerApplication;
            if (ctn >= kCtnServiceFirst && ctn <= kCtnServiceLast)
                Log("#Warnung: CTN des PC/SC Service ohne privilegierten Benutzer -> Anwendung");
            Log("\xD6"
                "ffnendes Object: <Anwendung>");
            // Wait gives 1 when the event is set. Only applications come this way; the service
            // does not ask itself for a release.
            if (pcscActive_.Wait(1) == 1) {
                if (!HolderIsService()) {
                    // Only the service's own opening counts; anyone else's event is no hand-over.
                    Log("#Warnung: PC/SC Aktiv, aber der Halter ist kein PC/SC Service (PID: " +
                        Num(static_cast<long>(GetOwnerPid())) + ")");
                } else {
                    Log("PC/SC Aktiv!");
                    // This CTN does not ask the service to give way; it fails with
                    // ERR_CT_NOT_RELEASED and the service keeps the reader.
                    if (ctn == kCtnLowestPriority) {
                        Log("CTN ist LowestPriority -> Ende");
                        ThrowExceptionExt(kInitNotReleased, "LowestPriority");
                    }
                    RequestPcScRelease();
                }
            } else {
                Log("PC/SC nicht aktiv!");
            }
        }
        TakeLock(ispidMutex_, kIspidLockMs);
        Log("Pr\xFC"
            "fe ob CTAPI schon von anderer Anwendung belegt ist....");
        // 1 means the reader is free and 2 that the wait ran out because somebody holds it; other
        // values are treated as an error of the event.
        const int state = initOk_.Wait(1);
        if (state == 1) {
            Log("Frei");
            Log("Sperre CTAPI...OK");
            initOk_.Reset();
            lockTaken = true;
            // The PID is stored before the slow opening of the device, so that CheckActiveProcess
            // in another process can tell whether the holder is still alive.
            SetOwnerPid(GetCurrentProcessId());
            ownerWritten = true;
            Log("Ermittle akt. PID: " + Num(static_cast<long>(GetOwnerPid())));
            CReaderPortMgr::DeleteReaderKey(readerId_);
            if (!OpenDevice()) ThrowExceptionExt(kInitNoDevice, "OpenDevice");
            deviceOpen = true;
            // Announced only once the device is open. The owner PID is already stored by now, and
            // an application that sees this event set checks that PID in HolderIsService.
            if (openerKind_ == eOpenerService) {
                Log("Setzte <Event PC/SC Is Active>...");
                Log(pcscActive_.Set() ? "OK" : "Fehler");
                pcscSet = true;
                Log("Status <Event PC/SC Is Active>..." + pcscActive_.GetStateText());
            }
            Log("CT_Init OK - Anwendung hat nun Kontrolle \xFC"
                "bernommen");
            CreateKeyPipe();
            // This CTN skips the whole of EnumerateModules, so version, identity and hardware data
            // are not requested either.
            if (ctn == kCtnNoModuleEnumeration)
                Log("\xDC"
                    "bergehe Modulenumerierung");
            else
                EnumerateModules();
        } else if (state == 2) {
            Log("Belegt");
            ThrowExceptionExt(kInitReaderBusy, "Belegt");
        } else {
            Log("Unbekannt (Status: <" + Num(state) + ">)");
            ThrowExceptionExt(kInitUnexpectedEvent, "Unbekannt");
        }
    } catch (const CExceptionExt& e) {
        result = ResultOfInitCode(e.GetCode());
        Log("#Warnung: Ausnahme (" + Num(e.GetCode()) + ")");
    } catch (...) {
        result = ERR_HTSI;
        Log("#Warnung: Ausnahme (...)");
    }
    if (result != CT_OK) {
        // Undo every step on the shared state; a device opened on the way is closed again.
        if (deviceOpen) {
            CloseKeyPipe();
            // An exception while closing must not keep the shared events and the PID from being
            // put back below.
            try {
                CloseDevice();
            } catch (...) {
            }
        }
        openerKind_ = eOpenerClosed;
        if (lockTaken) initOk_.Set();
        if (pcscSet) pcscActive_.Reset();
        if (ownerWritten) SetOwnerPid(PID_NOT_VALID);
        Log("#Warning: CT_Init () gescheitert");
    }
    Log("Akt. PID: " + Num(static_cast<long>(GetOwnerPid())));
    Log("CT_INIT Stop (" + Num(result) + ")");
    // Done last, because the key pipe and the device are closed above while ctn_ and port_ still
    // hold this call's values.
    if (result != CT_OK) {
        ctn_ = kCtnClosed;
        port_ = 0;
    }
    reentry_ = 0;
    ispidMutex_.Unlock(kReleasesOnExit);
    dataMutex_.Unlock(kReleasesOnExit);
    initMutex_.Unlock(kReleasesOnExit);
    return result;
}

// Runs work that needs the reader to itself without a CtInit, such as the firmware update. The
// reader is marked as taken under this process's PID for that time, so a CtInit elsewhere sees it
// as busy. The work's own result is returned, and an exception from it becomes ERR_HTSI.
signed char CCtApiBase::RunHoldingReader(const std::function<signed char()>& work) {
    if (!TakeLock(initMutex_, kInitLockMs)) return ERR_CT_LOCK;
    if (!TakeLock(dataMutex_, kDataLockMs)) {
        initMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    if (reentry_ != 0) {
        dataMutex_.Unlock(1);
        initMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    reentry_ = 1;
    try {
        CheckActiveProcess();
    } catch (...) {
    }
    // Stays the result when the reader is taken, be it by another process or by an open session of
    // this very object; the work is then not run.
    signed char result = ERR_CT_BUSY;
    if (IsOpen() || initOk_.Wait(1) != 1) {
        Log("#Warnung: Leser ist belegt (PID: " + Num(static_cast<long>(GetOwnerPid())) + ")");
    } else {
        initOk_.Reset();
        SetOwnerPid(GetCurrentProcessId());
        try {
            result = work();
        } catch (...) {
            result = ERR_HTSI;
        }
        // The PID is cleared before the reader is shown as free, so that nobody who finds it free
        // reads the PID of a finished holder.
        SetOwnerPid(PID_NOT_VALID);
        initOk_.Set();
    }
    reentry_ = 0;
    dataMutex_.Unlock(kReleasesOnExit);
    initMutex_.Unlock(kReleasesOnExit);
    return result;
}

// Called by CtInit with initMutex_ and dataMutex_ held; on a normal return both are held again.
// dataMutex_ is free in between, while initMutex_ stays taken and keeps other openers out. A
// refusal or a lost lock is thrown and ends the CtInit.
void CCtApiBase::RequestPcScRelease() {
    // The service may have closed since CtInit looked. That is no error: the opening simply goes
    // on.
    if (pcscActive_.Wait(1) != 1) {
        Log("## PCSC doch nicht aktiv ##");
        return;
    }
    Log("PCSC hat momentan die Kontrolle \xFC"
        "ber die CTAPI");
    Log("Veranlasse PCSC die Kontrolle abzugeben...");
    // The service's CT_CLOSE needs the CT_DATA mutex.
    dataMutex_.Unlock(1);
    requestRelease_.Set();
    bool stillActive = true;
    // The service resets pcscActive_ in ReleaseReaderLock when it closes, and that is what ends
    // the loop early. Otherwise the wait lasts about kReleasePolls times kReleasePollMs.
    for (int poll = 0; poll < kReleasePolls && stillActive; ++poll) {
        Sleep(kReleasePollMs);
        stillActive = pcscActive_.Wait(1) == 1;
    }
    const bool relocked = TakeLock(dataMutex_, kInitLockMs);
    // The request is withdrawn before either throw below, so that a failed hand-over does not
    // leave it standing for a later session of the service.
    requestRelease_.Reset();
    Sleep(kReleasePollMs);
    if (!relocked) {
        Log("#ERROR: Locking CtClose/Mutant Data Failed (" +
            Num(static_cast<long>(dataMutex_.GetWaitResult())) + ")");
        ThrowExceptionExt(kInitLockLost, "CT_DATA");
    }
    if (stillActive) {
        Log("## PCSC hat die Kontrolle NICHT abgegeben ##");
        ThrowExceptionExt(kInitNotReleased, "PCSC");
    }
    Log("PCSC hat die Kontrolle abgegeben");
}

// Frees a reader whose owner has ended without closing it. TRUE means only that the lock was not
// had and nothing was looked at; FALSE is returned for a live, a dead and a missing owner alike.
BOOL CCtApiBase::CheckActiveProcess() {
    if (!TakeLock(ispidMutex_, kIspidLockMs)) return TRUE;
    if (initOk_.Wait(1) != 1) {
        const DWORD owner = GetOwnerPid();
        if (owner == 0) {
            Log("# Info: Active Process is <0> ");
        } else if (owner == PID_NOT_VALID) {
            Log("# Info: Active Process is <PID_NOT_VALID> ");
        } else {
            HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, owner);
            // Only ERROR_INVALID_PARAMETER says that there is no such process. Any other failure,
            // such as denied access, can come from a living owner, and the reader must not be
            // taken from it.
            bool dead = process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER;
            if (process != nullptr) {
                // A process that has ended but is not yet collected holds nothing either.
                DWORD code = STILL_ACTIVE;
                if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) dead = true;
                CloseHandle(process);
            }
            if (dead) {
                Log("# Info: Active Process is Dead ");
                // Makes up for the ReleaseReaderLock the dead owner did not reach. pcscActive_ is
                // reset as well, or applications would go on finding a service session that no
                // longer exists.
                SetOwnerPid(PID_NOT_VALID);
                pcscActive_.Reset();
                initOk_.Set();
            } else {
                Log("Info: Active Process is Alive");
            }
        }
    }
    ispidMutex_.Unlock(kReleasesOnExit);
    return FALSE;
}

// The way in for commands from outside. It returns ERR_CT_LOCK without touching the request when
// the lock is not had or when a call of this object is already running.
signed char CCtApiBase::LockedCtData(CCtRequestObj& request) {
    // A lock found abandoned (another process ended inside a call of this reader) is freed by the
    // first look; the command has not been sent yet, so it waits for the lock once more instead of
    // failing for what happened to the other process.
    bool locked = TakeLock(dataMutex_, kDataLockMs);
    if (!locked && dataMutex_.GetWaitResult() == WAIT_ABANDONED) {
        Log("# Info: CtData lock was abandoned by its holder");
        locked = TakeLock(dataMutex_, kDataLockMs);
    }
    if (!locked) {
        Log("#ERROR: Locking CtData Failed (" + Num(static_cast<long>(dataMutex_.GetWaitResult())) + ")");
        return ERR_CT_LOCK;
    }
    if (reentry_ != 0) {
        Log("#ERROR: Recrusive Call");
        dataMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    reentry_ = 1;
    signed char result = CtData(request);
    reentry_ = 0;
    dataMutex_.Unlock(kReleasesOnExit);
    return result;
}

// Expects the caller to hold dataMutex_ and takes no lock itself. Exceptions from handling the
// command become ERR_HTSI, and the result is stored in the request as well as returned.
signed char CCtApiBase::CtData(CCtRequestObj& request) {
    const std::uint64_t start = platform::GetClock().SteadyMs();
    request.SetReader(this);
    Log(std::string(30, '-'));
    Log("CT_DATA ");
    request.LogRequest(channel_);
    signed char result = CT_OK;
    try {
        // Addresses from 99 up are served by this library itself, and therefore also on a closed
        // reader. Of the rest, 1 goes to HandleCtRequest and the others to HandleIccRequest.
        if (request.GetDad() > 98) {
            result = static_cast<signed char>(HandleInternalRequest(request));
        } else if (!IsOpen()) {
            Log("#Warnung: CT_Data () auf geschlossene CTAPI!");
            result = ERR_HTSI;
        } else {
            const BOOL handled = request.GetDad() == 1 ? HandleCtRequest(request) : HandleIccRequest(request);
            if (handled) {
                request.FinishAnswer();
            } else {
                // The handler declined the command, so the reader gets it with the response length
                // put back first.
                request.RestoreResponseLength();
                ForwardToReader(request);
            }
            const DWORD elapsed = static_cast<DWORD>(platform::GetClock().SteadyMs() - start);
            request.LogAnswer(channel_, timing_ ? elapsed : 0);
            result = request.GetResult();
        }
    } catch (...) {
        result = ERR_HTSI;
    }
    request.SetResult(result);
    if (result != CT_OK) Log("##Fehler: Anfrage liefert <" + Num(result) + ">");
    Log("CT_DATA (" + Num(result) + ")");
    Log(std::string(30, '-'));
    return result;
}

// The return value is CT_OK in every case; errors show only in the status bytes of the answer.
// Addresses other than 100 and 101 are just finished without data.
BOOL CCtApiBase::HandleInternalRequest(CCtRequestObj& request) {
    // Looks for a dead owner first, so that address 100 reports PID_NOT_VALID rather than the PID
    // of a process that has ended.
    CheckActiveProcess();
    if (request.GetDad() == 100) {
        const DWORD owner = GetOwnerPid();
        // Lowest byte first: PID 0x1234 is answered as 34 12 00 00.
        const BYTE bytes[4] = {static_cast<BYTE>(owner), static_cast<BYTE>(owner >> 8),
                               static_cast<BYTE>(owner >> 16), static_cast<BYTE>(owner >> 24)};
        request.AppendAnswer(bytes, 4);
    } else if (request.GetDad() == 101) {
        const WORD length = request.GetCommandLength();
        // Four bytes carry one event handle and eight carry two; with four the second handle is
        // null. Other lengths get status 0x5500, while refused handles get 0x5501.
        if (length != 4 && length != 8) {
            request.SetStatus(0x5500);
        } else {
            const BYTE* command = request.GetCommand();
            HANDLE first = ULongToHandle(LittleEndianDword(command));
            HANDLE second = length == 8 ? ULongToHandle(LittleEndianDword(command + 4)) : nullptr;
            // The values come from the caller: each must be an event of this process that may be
            // set, or none at all (which clears the tracking).
            auto usable = [](HANDLE h) { return h == nullptr || platform::IsModifiableEvent(h); };
            if (!usable(first) || !usable(second)) {
                Log("#ERROR: Card tracking with a handle that is no event of this process");
                request.SetStatus(0x5501);
            } else {
                request.SetStatus(SetupCardTracking(first, second) ? 0x9000 : 0x5501);
            }
        }
    }
    request.FinishAnswer();
    return CT_OK;
}

// Does not take initMutex_: an application waiting in RequestPcScRelease holds it until the
// service has closed, so taking it here would block the very close being waited for. Closing a
// reader that is not open is logged and still gives CT_OK.
signed char CCtApiBase::CtClose() {
    if (!TakeLock(dataMutex_, kDataLockMs)) {
        Log("#ERROR: Locking CtClose/Mutant Data Failed (" +
            Num(static_cast<long>(dataMutex_.GetWaitResult())) + ")");
        return ERR_CT_LOCK;
    }
    if (reentry_ != 0) {
        Log("#ERROR: Recrusive Call");
        dataMutex_.Unlock(1);
        return ERR_CT_LOCK;
    }
    reentry_ = 1;
    TakeLock(ispidMutex_, kIspidLockMs);
    SetEvent(closeEvent_);
    Log(std::string(79, '-'));
    if (IsOpen()) {
        // A device that fails to close must not keep the reader locked for everybody else, so the
        // release below runs in any case.
        try {
            CloseDevice();
        } catch (...) {
        }
        // Comes after CloseDevice, because from here on another process may claim the reader and
        // open the device.
        ReleaseReaderLock();
        ctn_ = kCtnClosed;
        readerIdentity_.SetLength(0);
        Log("CT_CLOSE (0)");
    } else {
        Log("#Warnung: CT_Close () auf geschlossene CTAPI! (PID: " + Num(GetCurrentProcessId()) +
            " TID: " + Num(GetCurrentThreadId()) + ")");
    }
    CloseKeyPipe();
    Log(std::string(79, '-'));
    ResetEvent(closeEvent_);
    reentry_ = 0;
    ispidMutex_.Unlock(kReleasesOnExit);
    dataMutex_.Unlock(kReleasesOnExit);
    return CT_OK;
}

// The pipe is optional: when it cannot be created this is logged, and CtInit still succeeds.
void CCtApiBase::CreateKeyPipe() {
    const BOOL created = keyPipe_.Create(port_);
    Log("KeyPressed NamedPipe: <" + keyPipe_.GetName() + ">");
    Log(created ? "KeyPressed NamedPipe erstellt" : "#Fehler beim Erstellen der KeyPressed NamedPipe");
}

// Does nothing on a closed object, which would otherwise free a reader that another process holds.
// initOk_ is set last, when PID and service event no longer name the old holder, and openerKind_
// is cleared only after it has told whether pcscActive_ belongs to this session.
void CCtApiBase::ReleaseReaderLock() {
    if (!IsOpen()) return;
    try {
        SetOwnerPid(PID_NOT_VALID);
        if (openerKind_ == eOpenerService) pcscActive_.Reset();
        if (!initOk_.Set()) Log("Fehler: Kann Event <InitIsOk> nicht setzten ##");
    } catch (...) {
    }
    openerKind_ = eOpenerClosed;
}

// Goes straight to CtData, because CtInit has already set reentry_ and LockedCtData would refuse
// the call. The answer starts with room bytes and is cut to the length received; on failure it is
// empty.
signed char CCtApiBase::SendOwnRequest(BYTE dad, const std::vector<BYTE>& command, std::vector<BYTE>& answer,
                                       WORD room) {
    answer.assign(room, 0);
    CCtRequestObj request(ctn_, dad, command, answer);
    signed char result = CtData(request);
    answer.resize(result == CT_OK ? request.GetResponseLength() : 0);
    return result;
}

// Runs at the end of a successful opening and stores what the reader tells about itself. A failed
// request only leaves out its own entry and does not make CtInit fail.
void CCtApiBase::EnumerateModules() {
    const std::string productKey = CReaderPortMgr::kProductKey;
    const DWORD wanted =
        registry_values::GetDword(registry_values::Root::Machine, productKey, "ReqModuleInfoOnCtInit", 1);
    std::vector<BYTE> answer;
    if (SendOwnRequest(1, {0x20, 0x13, 0x00, 0x47, 0x00}, answer) == CT_OK)
        CReaderPortMgr::WriteVersion(readerId_, CMemBlock(answer.data(), static_cast<DWORD>(answer.size())));
    std::vector<BYTE> manufacturer;
    if (SendOwnRequest(1, {0x20, 0x13, 0x00, 0x46, 0x00}, manufacturer) == CT_OK) {
        const DWORD n = static_cast<DWORD>(manufacturer.size());
        // Drops the first two bytes and the two status bytes at the end: an answer of 21 bytes
        // leaves 17, and one of 5 leaves a single byte. Shorter answers give an empty identity, so
        // n - 4 cannot wrap around.
        readerIdentity_ = n >= 5 ? CMemBlock(manufacturer.data() + 2, n - 4) : CMemBlock();
        CReaderPortMgr::WriteIdBytes(readerId_, readerIdentity_);
    }
    if (SendOwnRequest(1, {0x20, 0x13, 0x00, 0x81, 0x00}, answer) == CT_OK)
        CReaderPortMgr::WriteHw(readerId_, CMemBlock(answer.data(), static_cast<DWORD>(answer.size())));
    const std::string text(manufacturer.begin(), manufacturer.end());
    // Cut at the first zero byte, or whole when there is none. Unlike readerIdentity_, this text
    // still has the two leading bytes.
    const std::string idText = text.substr(0, text.find('\0'));
    // The search begins at index 1, so the mark does not count at the very start of the text.
    const bool special = idText.size() > 1 && idText.find("XXV0.4", 1) != std::string::npos;
    if (special) Log(" Spezialversion 0.4.X entdeckt! -> Keine erweiterte Modulabfrage!");
    modelClass_ = CReaderPortMgr::GetModelClassOfId(idText);
    // Only model class 2 is asked for modules. For the others, and for the special version, stored
    // module entries are removed so that none remain from another reader.
    if (modelClass_ != 2 || special) {
        CReaderPortMgr::DeleteModules(readerId_);
        return;
    }
    Log("Leser ist vinta, ermittle nun Module");
    if (wanted == 0) {
        Log("Ermitteln der Moduldaten in Registry deaktiviert!");
        return;
    }
    CReaderPortMgr::DeleteModules(readerId_);
    // Module data is read only if this first command is answered with exactly 90 00; a longer
    // answer or another status ends the query.
    if (SendOwnRequest(13, {0x00, 0xA4, 0x00, 0x00}, answer, 255) != CT_OK ||
        answer != std::vector<BYTE>{0x90, 0x00})
        return;
    // Reads at most four modules. After each one, 00 A4 05 00 moves on to the next, and an answer
    // other than 90 00 means there are no more.
    for (int index = 0; index < 4; ++index) {
        std::vector<BYTE> info;
        SendOwnRequest(13, {0x20, 0x13, 0x00, 0x00}, info, 255);
        Log("Modulinfo f\xFC"
            "r <" +
            Num(index) + "> " + HexBytes(info.data(), static_cast<DWORD>(info.size())));
        CReaderPortMgr::WriteModule(readerId_, index, CMemBlock(info.data(), static_cast<DWORD>(info.size())),
                                    CMemBlock());
        if (SendOwnRequest(13, {0x00, 0xA4, 0x05, 0x00}, answer, 255) != CT_OK ||
            answer != std::vector<BYTE>{0x90, 0x00})
            break;
    }
}
