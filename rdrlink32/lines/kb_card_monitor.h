// The keyboard reader's card monitor, one per process: a thread that turns the outside card-event
// monitor's signals into CardStatusChanged of the keyboard reader and a beep. Later systems: the
// named events "XX_CTAPI_CARD_MON_KB" (set on every change) and "XX_CTAPI_CARD_MON_STAT_KB" (set
// while a card is in); an emulated Windows 95/98: the library "evtmon.DLL" (Start, Stop) and the
// card state asked of the second library. Start and stop run under one process-wide lock; stop
// joins the thread.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/handle.h"
#include "platform/base/library.h"
#include "platform/base/win_types.h"

class CCtApiBcsKb;
class CDebugOutput;

class CKbCardMonitor {
public:
    static constexpr const char* kChangedEvent = "XX_CTAPI_CARD_MON_KB";
    static constexpr const char* kStatusEvent = "XX_CTAPI_CARD_MON_STAT_KB";
    static constexpr DWORD kWaitMs = 10000;
    // The later systems' monitor: its look at each event as the loop comes round, and its pause
    // after a wait that ended without either.
    static constexpr DWORD kProbeMs = 50;
    static constexpr DWORD kRetryPauseMs = 50;

    static CKbCardMonitor& Instance();
    ~CKbCardMonitor();

    // StartKeyboardMonitor: TRUE when the monitor runs (already or now).
    BOOL Start(CDebugOutput* channel, CCtApiBcsKb* reader);
    // StopKeyboardMonitor: ends and joins the thread when it runs for `reader`; TRUE unless evtmon's
    // Stop failed.
    BOOL Stop(CCtApiBcsKb* reader);
    bool Running();

private:
    CKbCardMonitor() = default;
    void Log(const std::string& text);
    // The beep after a card change: the settings are read by Start, so that the thread makes no
    // registry call of its own.
    struct Sound {
        bool on = false;
        DWORD frequency = 0;
        DWORD length = 0;
    };
    void RunLater(HANDLE changed, HANDLE status, Sound sound, const std::shared_ptr<std::promise<void>>& ready);
    void RunOlder(HANDLE changed, Sound sound, const std::shared_ptr<std::promise<void>>& ready);
    // Makes the thread's own records of the platform client now and then tells Start (see the
    // definition).
    void PrepareThread(const std::shared_ptr<std::promise<void>>& ready);
    void Beep(DWORD frequency, DWORD length);
    bool StartEvtmon();
    // Starts the monitor for reader_ (evtmon, the events, the thread): true when it runs.
    bool Launch();

    std::mutex lock_;  // start, stop and the fields below
    CDebugOutput* channel_ = nullptr;
    CCtApiBcsKb* reader_ = nullptr;
    HANDLE stop_ = nullptr;
    // The monitored events, closed by Stop once the thread has ended.
    HANDLE changed_ = nullptr;
    HANDLE status_ = nullptr;
    HMODULE evtmon_ = nullptr;
    bool running_ = false;
    std::thread thread_;
};
