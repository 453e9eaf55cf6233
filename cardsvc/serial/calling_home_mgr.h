// CCallingHomeMgr: starts the device manager's calling-home run ("devcenter /CH /PNP" when a reader
// was opened, "/CH /RESTART" from a timer) in the console user's session, when it is signed like
// the service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <thread>

#include "common/system/debug_output.h"
#include "platform/base/win_types.h"

class CCallingHomeMgr {
public:
    CCallingHomeMgr() = default;
    virtual ~CCallingHomeMgr();
    CCallingHomeMgr(const CCallingHomeMgr&) = delete;
    CCallingHomeMgr& operator=(const CCallingHomeMgr&) = delete;

    // Once at service start: the intervals, the start time, and the timer thread.
    void Init(CDebugOutput* debug);
    // 1: a reader was opened ("/PNP"); 0: the timer's turn ("/RESTART").
    void Trigger(int plug);
    // Logged ("CBH: restart interval"), since it is what a calling-home page decided.
    void SetRestartInterval(DWORD seconds);
    // Ends the timer thread (the service's shutdown); bounded by one timer step.
    void Stop();
    // Completed timer turns, for whoever waits for the timer to have looked.
    std::uint64_t TimerTurns() const { return m_nTurns; }

private:
    static std::int64_t NowSeconds();
    void TimerThread();
    void Start(const char* mode);
    void Log(const std::string& text);

    CDebugOutput* m_pDebug = nullptr;
    std::atomic<std::int64_t> m_tLastPlugStart{0};
    std::atomic<std::int64_t> m_tLastRestartStart{0};
    std::int64_t m_tStartTime = 0;
    std::atomic<DWORD> m_nRestartInterval{120};
    std::atomic<DWORD> m_nPlugInterval{60};
    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    bool m_bStop = false;
    std::uint64_t m_nFirstTurnMs = 0;
    std::atomic<bool> m_bInitialised{false};
    std::thread m_timer;
    std::atomic<std::uint64_t> m_nTurns{0};
};

// The service's one instance.
CCallingHomeMgr& TheCallingHomeMgr();
