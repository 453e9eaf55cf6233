// The reader's batch-signature manager: while the reader's staple signature module is active it
// reports the remaining PIN verifications to the prompt once a second, and it rewrites the clients'
// PERFORM VERIFICATION commands so that the module counts them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/base/critical_section_ex.h"
#include "common/data/mem_block.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

struct CPcScReaderContext;

class CStackSignatureMgr {
public:
    // Process: the caller passes the command on unchanged.
    static constexpr DWORD kPassOn = 1609;
    // GetRemainingPVs' errors.
    static constexpr int kError = -1;
    static constexpr int kNoModule = -2;
    static constexpr int kLocked = -3;
    // The status thread's period.
    static constexpr std::uint64_t kCheckPeriodMs = 1000;

    CStackSignatureMgr() = default;
    // Ends and waits for the status thread.
    virtual ~CStackSignatureMgr();
    CStackSignatureMgr(const CStackSignatureMgr&) = delete;
    CStackSignatureMgr& operator=(const CStackSignatureMgr&) = delete;

    void Bind(CPcScReaderContext* context) { m_pContext = context; }
    // After each opening of the reader's CT-API: asks the reader for its count; with a module the
    // manager is active and one status thread runs (the thread of an earlier opening ended first).
    BOOL SetCtOpen();
    // After each closing: inactive, count 0, the status thread ended; 1.
    BOOL Reset();
    // A client's command to the terminal (20 18): 0 when it was exchanged here (rewritten, the
    // answer and addresses in the out values), kPassOn when the caller passes it on unchanged.
    DWORD Process(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer);
    // The reader's remaining verifications (0..65535), or kError, kNoModule, kLocked.
    int GetRemainingPVs();
    // Sends the count to the prompt (or closes the prompt on an error); 0 when inactive, else 1.
    int CheckStatus();

    BOOL IsActive() const { return m_bActive.load(); }
    WORD GetRemaining() const { return m_nRemaining.load(); }

private:
    void Log(const std::string& text) const;
    // One status thread; its own stop flag, so that a new opening never revives an old thread.
    struct StatusThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    void CheckStatusThread(const std::shared_ptr<std::atomic<bool>>& stop, std::uint64_t start);
    // Asks every status thread to end; with `wait`, also waits for them. Without, it only takes
    // back those that already ended (the caller may hold the CT lock a thread in a check waits for).
    void EndStatusThreads(bool wait);

    CPcScReaderContext* m_pContext = nullptr;
    std::atomic<BOOL> m_bActive{FALSE};
    std::atomic<WORD> m_nRemaining{0};
    CCriticalSectionEx m_lock;
    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    std::mutex m_threadLock;
    std::vector<StatusThread> m_threads;
};
