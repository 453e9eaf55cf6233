// A worker thread with its own message loop, in the shape the service's reader threads derive
// from: start-up (InitInstance), a loop that runs until the quit message (Run), shut-down
// (ExitInstance). Its owner keeps the object and joins the thread; the object never deletes itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/win_types.h"

class CWinThread {
public:
    CWinThread() = default;
    // Joins the thread. A subclass whose members the thread uses joins in its own destructor
    // as well, before those members go.
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Starts the thread once; FALSE when it was started before. Returns when the thread id is known.
    BOOL CreateThread();
    // Queues the quit message; a quit posted before the loop runs ends the loop at its first look.
    BOOL PostQuitMessage();
    // Waits for the thread's end (at once when it never started).
    void Join();
    bool IsStarted() const;

    // The system's id of the thread; 0 before it runs.
    DWORD m_nThreadID = 0;

protected:
    // TRUE: Run follows; FALSE: ExitInstance follows at once.
    virtual BOOL InitInstance() { return TRUE; }
    // Waits for the quit message, then returns ExitInstance's result.
    virtual int Run();
    virtual int ExitInstance() { return 0; }

private:
    void Body();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool started_ = false;
    bool idKnown_ = false;
    std::thread thread_;
};
