// The reader thread's frame: the running flag and the start-up-done and ended events around the
// reader line's own start-up and shut-down.
#include "cardsvc/threads/pcsc_main_thread.h"

#include "platform/client/objects/synch.h"

CPcScMainThread::CPcScMainThread()
    : m_hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hStartupDone(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    m_context.m_pThread = this;
}

CPcScMainThread::~CPcScMainThread() {
    Join();
    if (m_hEnded != nullptr) CloseHandle(m_hEnded);
    if (m_hStartupDone != nullptr) CloseHandle(m_hStartupDone);
}

BOOL CPcScMainThread::InitInstance() {
    BOOL ok = FALSE;
    try {
        ok = StartUp();
    } catch (...) {
        ok = FALSE;
    }
    m_bRunning = ok;
    if (m_hStartupDone != nullptr) SetEvent(m_hStartupDone);
    return ok;
}

int CPcScMainThread::ExitInstance() {
    int code = 0;
    try {
        code = ShutDown();
    } catch (...) {
        code = -1;
    }
    if (m_hEnded != nullptr) SetEvent(m_hEnded);
    m_bRunning = FALSE;
    return code;
}
