// The worker thread's frame: start, the quit-only message loop and the join.
#include "platform/base/win_thread.h"

#include "platform/base/current_ids.h"

CWinThread::~CWinThread() { Join(); }

BOOL CWinThread::CreateThread() {
    std::unique_lock lock(lock_);
    if (started_) return FALSE;
    started_ = true;
    thread_ = std::thread([this] { Body(); });
    // Body needs lock_ to store its id, and only this wait gives it up, so the new thread cannot
    // get past that point before thread_ is set.
    wake_.wait(lock, [this] { return idKnown_; });
    return TRUE;
}

void CWinThread::Body() {
    {
        std::lock_guard lock(lock_);
        m_nThreadID = GetCurrentThreadId();
        idKnown_ = true;
    }
    wake_.notify_all();
    if (InitInstance()) {
        Run();
    } else {
        ExitInstance();
    }
}

BOOL CWinThread::PostQuitMessage() {
    {
        std::lock_guard lock(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    return TRUE;
}

int CWinThread::Run() {
    {
        std::unique_lock lock(lock_);
        wake_.wait(lock, [this] { return quit_; });
    }
    return ExitInstance();
}

void CWinThread::Join() {
    std::thread thread;
    {
        std::lock_guard lock(lock_);
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        thread = std::move(thread_);
    }
    // Joined without lock_, which the thread itself takes in Body and Run; holding it here could
    // leave both waiting for ever. With thread_ moved out, a later Join returns at once.
    thread.join();
}

bool CWinThread::IsStarted() const {
    std::lock_guard lock(lock_);
    return idKnown_;
}
