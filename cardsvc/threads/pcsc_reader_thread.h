// The reader thread of a reader line: its start-up makes the reader's events and worker objects and
// starts the four workers (CT-API manager, card status, request worker, process watcher), waiting
// for each; its shut-down stops them, tells the driver the reader goes and removes the reader's
// names. The reader lines fill in the numbers and names.
#pragma once

#include "cardsvc/base/event_log.h"
#include "cardsvc/threads/pcsc_main_thread.h"
#include "cardsvc/threads/worker_ends.h"

class CPcScReaderThread : public CPcScMainThread {
public:
    // Start-up errors.
    static constexpr int kErrCtApiWorker = 103;
    static constexpr int kErrCardStatusWorker = 104;
    static constexpr int kErrRequestWorker = 105;
    // How long the start-up waits for each worker.
    static constexpr DWORD kWorkerStartMs = 3000;
    // The process watcher's interval.
    static constexpr DWORD kWatchMs = 1500;

    CPcScReaderThread();
    ~CPcScReaderThread() override;

    // Stops the workers and waits for them all at once (bounded: a worker that does not end is left
    // to the thread's end); at once when none runs.
    void StopWorkers();
    // Asks a reader with an open CT-API for its buzzer through the reader escape, and takes the
    // backlight level of its hardware tag.
    void QueryReaderOptions() override;

protected:
    BOOL StartUp() override;
    int ShutDown() override;

private:
    void Log(const std::string& text) { Context().Log(text); }
    void CreateEvents();
    void ReleaseEvents();
    // Waits up to the limit for the worker's running event; FALSE when it did not come.
    BOOL WaitForWorker(HANDLE running);
    static void RequestWorker(CPcScReaderContext* context);
    static void ProcessWatcher(CPcScReaderContext* context);

    BOOL m_bEventsMade = FALSE;
    CEventLogNT m_eventLog;
    // The workers' ends, which the stop waits on.
    CWorkerEnds m_workers;
};
