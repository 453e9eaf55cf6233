// The owner of every reader thread of the service: which reader lines are installed, one thread
// object per reader, starting and stopping them, threads added while the service runs, the
// service's reader groups, the clean-up of stale reader entries and the started event. The
// reader lines' thread classes come through a factory.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cardsvc/reader/pcsc_reader_registration.h"
#include "cardsvc/threads/pcsc_main_thread.h"
#include "cardsvc/threads/pcsc_service_started_event.h"
#include "cardsvc/threads/reader_thread_control.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/debug_output.h"

// How the manager makes the threads of the reader lines it finds installed; a missing maker makes
// no thread for its line.
struct ReaderThreadFactory {
    std::function<std::unique_ptr<CPcScMainThread>(int number)> usb;
    std::function<std::unique_ptr<CPcScMainThread>(int number)> box;
    // The box reader's second slot, sharing the first slot's connection.
    std::function<std::unique_ptr<CPcScMainThread>(CPcScReaderContext& firstSlot)> boxSecond;
};

class CPcScThreadMgr : public IReaderThreadControl {
public:
    static constexpr int kMaxThreads = 128;
    static constexpr DWORD kStartUpWaitMs = 60000;
    static constexpr DWORD kStopWaitMs = 30000;
    // USB readers 1 to 32 have ReaderIds 2 to 33; a 33rd would name box reader 1.
    static constexpr DWORD kMaxUsbThreads = 32;

    enum Status : DWORD { eRunning = 0, eIdle = 1, eStarting = 2, eStopping = 3 };

    // The service's reader groups, as the registration enters readers in them.
    static constexpr const std::array<const char*, 8>& kReaderGroups = CPcScReaderRegistration::kReaderGroups;

    explicit CPcScThreadMgr(ReaderThreadFactory factory = {});
    ~CPcScThreadMgr() override;
    CPcScThreadMgr(const CPcScThreadMgr&) = delete;
    CPcScThreadMgr& operator=(const CPcScThreadMgr&) = delete;

    BOOL Setup();
    void SetupReaderGroups();
    BOOL StartThreads(CDebugOutput* debug) override;
    BOOL StopThreads() override;
    BOOL Reset();
    LONG ForgetReaderGroups();
    // Takes the object; TRUE when its thread started.
    BOOL AddReader(std::unique_ptr<CPcScMainThread> thread);
    CPcScReaderContext* FindContextByPort(CtPortNumber port);
    CPcScReaderContext* FindContextByReaderId(ReaderId id);
    int CountRunning();
    DWORD GetStatus() const { return m_nStatus.load(); }
    int GetCount();

    // Held while a COM call or a control request uses contexts found here: Reset destroys no
    // thread object while one is held.
    std::shared_lock<std::shared_mutex> UseContexts() { return std::shared_lock(m_useLock); }
    // Raised each time Reset takes the threads out of the table: a context found under an earlier
    // value is gone (or going).
    DWORD GetGeneration() const { return m_nGeneration.load(); }
    // The contexts of the table in table order; valid while UseContexts is held.
    std::vector<CPcScReaderContext*> GetContexts();

    // The started event this manager holds; none when another user took its name first.
    CNamedEventPcScServiceStarted* StartedEvent() { return m_startedEvent.get(); }

private:
    // The same with the table's lock held.
    CPcScReaderContext* FindContextByReaderIdLocked(ReaderId id);
    void Log(const std::string& text);
    void CreateStartedEvent();
    // The ended event of the first thread whose running flag is set; none when none runs.
    HANDLE FirstRunningThreadsEndedEvent();

    std::array<std::unique_ptr<CPcScMainThread>, kMaxThreads> m_threads;
    int m_nCount = 0;
    std::atomic<DWORD> m_nStatus{eIdle};
    BOOL m_bSetup = FALSE;
    std::unique_ptr<CNamedEventPcScServiceStarted> m_startedEvent;
    // Why there is no started event, told on the channel when it comes.
    std::string m_sStartedEventRefused;
    // Serialises AddReader, and keeps Reset from destroying what an AddReader still starts.
    std::mutex m_addLock;
    // Guards the table and the count against the look-ups of other threads.
    std::mutex m_tableLock;
    std::shared_mutex m_useLock;
    std::atomic<DWORD> m_nGeneration{0};
    CDebugOutputDummy m_noOutput;
    std::atomic<CDebugOutput*> m_pDebug{&m_noOutput};
    ReaderThreadFactory m_factory;
};
