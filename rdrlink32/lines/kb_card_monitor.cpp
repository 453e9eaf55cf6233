#include "rdrlink32/lines/kb_card_monitor.h"

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "platform/base/beep.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/lines/ct_api_bcs_kb.h"
#include "rdrlink32/terminal/rdr_log.h"

using registry_values::Root;

namespace {

bool OlderSystem() {
    const DWORD kind = COsTypeInfo::GetOsType();
    return kind == OS_WIN95 || kind == OS_WIN98;
}

}  // namespace

CKbCardMonitor& CKbCardMonitor::Instance() {
    static CKbCardMonitor monitor;
    return monitor;
}

CKbCardMonitor::~CKbCardMonitor() {
    // At unload the thread ends before anything it uses goes.
    Stop(nullptr);
}

void CKbCardMonitor::Log(const std::string& text) { LogLine(channel_, text); }

bool CKbCardMonitor::Running() {
    std::lock_guard lock(lock_);
    return running_;
}

bool CKbCardMonitor::StartEvtmon() {
    Log("Starte Card Event Monitor...");
    evtmon_ = LoadLibraryA("evtmon.DLL");
    if (evtmon_ == nullptr) {
        Log("FEHLER");
        Log("## FEHLER Kann <evtmon.DLL> nicht finden ## ");
        return false;
    }
    auto start = reinterpret_cast<int (*)()>(GetProcAddress(evtmon_, "Start"));
    if (start == nullptr) {
        Log("FEHLER");
        Log("## FEHLER Kann eine Funktion in <evtmon.DLL> nicht finden ## ");
        FreeLibrary(evtmon_);
        evtmon_ = nullptr;
        return false;
    }
    if (start() == 0) {
        Log("FEHLER");
        FreeLibrary(evtmon_);
        evtmon_ = nullptr;
        return false;
    }
    Log("OK");
    return true;
}

BOOL CKbCardMonitor::Start(CDebugOutput* channel, CCtApiBcsKb* reader) {
    std::lock_guard lock(lock_);
    channel_ = channel;
    Log("StartKeyboardMonitor - Start (" + std::to_string(running_ ? 1 : 0) + ")");
    if (registry_values::GetDword(Root::Machine, CCtApiBcsKb::kLineKey, "UseCardMon", 1) == 0) {
        Log("KeyboardMonitor in Registry ausgesschaltet");
        return FALSE;
    }
    if (running_) {
        Log("KeyboardMonitor schon gestartet");
        return TRUE;
    }
    reader_ = reader;
    // A monitor that cannot run leaves the reader without card tracking, not without its state:
    // the state is read once all the same.
    if (!Launch()) reader_ = nullptr;
    reader->CardStatusChanged(reader->QueryCardState());
    Log("StartKeyboardMonitor - Stop (" + std::to_string(running_ ? 1 : 0) + ")");
    return running_ ? TRUE : FALSE;
}

bool CKbCardMonitor::Launch() {
    const bool older = OlderSystem();
    if (older && !StartEvtmon()) return false;
    HANDLE changed = nullptr, status = nullptr;
    if (older) {
        changed = CreateEventA(nullptr, TRUE, FALSE, kChangedEvent);
    } else if (COsTypeInfo::GetOsType() == OS_WINNT4) {
        changed = CreateEventA(nullptr, TRUE, FALSE, kChangedEvent);
        status = CreateEventA(nullptr, TRUE, FALSE, kStatusEvent);
    } else {
        // The outside card-event monitor makes them for its user; events another user made are
        // refused by the platform, so no stranger can fake card changes.
        changed = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kChangedEvent);
        status = OpenEventA(SYNCHRONIZE, FALSE, kStatusEvent);
    }
    Log(std::string("EventName CardMon=<") + kChangedEvent + "> / <" + (changed ? "OK" : "NULL") + ">");
    for (HANDLE* event : {&changed, &status}) {
        std::uint32_t creator = 0;
        if (!platform::MadeByAnotherUser(*event, creator)) continue;
        Log("KBCARDMON: Ereignis eines anderen Benutzers (uid " + std::to_string(creator) +
            ") - CardTracking aus");
        CloseHandle(changed);
        if (status != nullptr) CloseHandle(status);
        changed = status = nullptr;
        break;
    }
    if (changed == nullptr) {
        Log("KBCARDMON: Kann Event nicht erstellen!");
        if (status != nullptr) CloseHandle(status);
        if (evtmon_ != nullptr) {
            if (auto stop = reinterpret_cast<int (*)()>(GetProcAddress(evtmon_, "Stop"))) stop();
            FreeLibrary(evtmon_);
            evtmon_ = nullptr;
        }
        return false;
    }
    Sound sound;
    if (older) {
        sound.on = registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "CsmSoundLen", sound.length) &&
                   registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "CsmSoundFrequence",
                                              sound.frequency);
    } else {
        sound.on = true;
        sound.length = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "CsmSoundLen", 0);
        sound.frequency = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "CsmSoundFrequence", 0);
    }
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    changed_ = changed;
    status_ = status;
    running_ = true;
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> prepared = ready->get_future();
    thread_ = older ? std::thread([this, changed, sound, ready] { RunOlder(changed, sound, ready); })
                    : std::thread([this, changed, status, sound, ready] { RunLater(changed, status, sound, ready); });
    // The library may be unloaded as soon as the reader is open: by then the thread has made its
    // records (see PrepareThread). A thread that has not started within the bound is not waited for.
    if (prepared.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
        Log("KBCARDMON: Thread nicht gestartet");
    return true;
}

BOOL CKbCardMonitor::Stop(CCtApiBcsKb* reader) {
    std::lock_guard lock(lock_);
    if (!running_ || (reader != nullptr && reader != reader_)) return TRUE;
    BOOL result = TRUE;
    if (evtmon_ != nullptr) {
        Log("Beende Card Event Monitor...");
        auto stop = reinterpret_cast<int (*)()>(GetProcAddress(evtmon_, "Stop"));
        if (stop == nullptr) Log("## FEHLER Kann eine Funktion in <evtmon.DLL> nicht finden ## ");
        result = stop != nullptr && stop() != 0;
        Log(result ? "OK" : "FEHLER");
    }
    SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    Log("After Stop");
    if (evtmon_ != nullptr) FreeLibrary(evtmon_);
    evtmon_ = nullptr;
    for (HANDLE* event : {&changed_, &status_, &stop_}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
    running_ = false;
    reader_ = nullptr;
    channel_ = nullptr;
    return result;
}

void CKbCardMonitor::Beep(DWORD frequency, DWORD length) {
    ::Beep(frequency, length);
    Log("BEEP()");
}

// The library's unload stops and joins this thread while the dynamic loader's lock is held. The
// platform client keeps per-thread records (the host call's receive room, the device channel)
// that are made at a thread's first call of their kind, and making one registers its clean-up with
// the C library, which takes that same lock: a first call of a kind on the way out would wait for
// the unload that waits for the thread. So the thread makes its calls of every kind once at its
// start (an event of its own made, set, waited on, reset and closed through the host, and its first log
// line), and Start returns only then: on a busy machine a thread may start long after its Start,
// when the unload has already begun. The thread makes no registry call (Start reads its settings).
void CKbCardMonitor::PrepareThread(const std::shared_ptr<std::promise<void>>& ready) {
    if (HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        SetEvent(probe);
        WaitForSingleObject(probe, 0);
        ResetEvent(probe);
        CloseHandle(probe);
    }
    Log("KBCARDMON: Starte Thread");
    ready->set_value();
}

void CKbCardMonitor::RunLater(HANDLE changed, HANDLE status, Sound sound,
                              const std::shared_ptr<std::promise<void>>& ready) {
    PrepareThread(ready);
    const HANDLE waits[2] = {changed, stop_};
    for (;;) {
        // The two events' states as the loop comes round, for the diagnosis of a monitor that
        // hears nothing.
        DWORD probe = WaitForSingleObject(changed, kProbeMs);
        Log("Ev CardMon=" + std::to_string(probe) + " - " + std::to_string(GetLastError()));
        probe = WaitForSingleObject(stop_, kProbeMs);
        Log("Ev Stop=" + std::to_string(probe) + " - " + std::to_string(GetLastError()));
        // The stop goes first: a card that changes all the time keeps the change event set, and the
        // wait below names the first of its events that is set.
        if (probe == WAIT_OBJECT_0) break;
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
        if (result == WAIT_OBJECT_0 + 1) break;
        if (result != WAIT_OBJECT_0) {
            Log("KBCARDMON: Anforderung ?? (nRet=" + std::to_string(result) + ", LastErr=" +
                std::to_string(GetLastError()) + ")");
            // A handle gone bad (the host ended) ends the monitor; a time-out waits again.
            if (result == WAIT_FAILED) break;
            Sleep(kRetryPauseMs);
            continue;
        }
        Log("KBCARDMON: CardStatus Changed");
        ResetEvent(changed);
        const DWORD state = status != nullptr ? WaitForSingleObject(status, 1) : WAIT_FAILED;
        if (status == nullptr) {
            Log("KBCARDMON: Ereignis nicht erstellt");
            continue;
        }
        if (state != WAIT_OBJECT_0 && state != WAIT_TIMEOUT) continue;
        Beep(sound.frequency, sound.length);
        const bool inserted = state == WAIT_OBJECT_0;
        Log(inserted ? "KBCARDMON: Karte nun eingef\xFChrt" : "KBCARDMON: Karte nun entfernt");
        reader_->CardStatusChanged(inserted ? 1 : 0);
    }
    Log("KBCARDMON: Anforderung zur Beendigung...");
    Log("KBCARDMON: Thread Exit");
}

void CKbCardMonitor::RunOlder(HANDLE changed, Sound sound, const std::shared_ptr<std::promise<void>>& ready) {
    PrepareThread(ready);
    const HANDLE waits[2] = {changed, stop_};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
        if (result == WAIT_OBJECT_0 + 1 || result == WAIT_FAILED) break;
        if (result != WAIT_OBJECT_0) continue;
        Log("KBCARDMON: CardStatus Changed");
        ResetEvent(changed);
        reader_->CardStatusChanged(reader_->QueryCardState());
        if (sound.on) Beep(sound.frequency, sound.length);
    }
    Log("KBCARDMON: Anforderung zur Beendigung...");
    Log("KBCARDMON: Thread Exit");
}
