// The UI thread that the facade starts in a process without one, and the calls other threads hand
// to whichever thread is the UI thread.
#include "platform/ui/ui_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui/dialog_hooks.h"
#include "platform/ui/ui_application.h"

namespace platform::ui {
namespace {

class FacadeThread;
extern FacadeThread gFacadeThread;

// How long the end of the facade waits for its thread's dialogs and event loop to end.
constexpr auto kEndBound = std::chrono::seconds(5);

bool OnMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The thread the facade starts. Made when the facade is loaded, so that it is destroyed after
// everything loaded later (a library that closes its windows when it is unloaded) and before the
// facade's code goes away.
class FacadeThread {
public:
    FacadeThread() = default;
    FacadeThread(const FacadeThread&) = delete;
    FacadeThread& operator=(const FacadeThread&) = delete;
    ~FacadeThread() { (void)End(); }

    // Whether a UI thread runs (an application exists) after starting the facade's when none did.
    bool Ensure() {
        std::unique_lock lock(m_mutex);
        if (m_ended) return false;
        if (QCoreApplication::instance() != nullptr) return true;
        // A thread that found no desktop ended at once.
        if (m_thread.joinable()) m_thread.join();
        m_started = false;
        m_thread = std::thread([this] { Run(); });
        m_changed.wait(lock, [this] { return m_started; });
        if (!m_running) {
            m_thread.join();
            return false;
        }
        // At the end of the process the thread ends before the toolkit's own globals, which were
        // made as its application started, are gone.
        static const bool endsAtExit = std::atexit([] { (void)gFacadeThread.End(); }) == 0;
        (void)endsAtExit;
        return true;
    }

    // The dialogs still running on the thread end as cancelled, its event loop ends, the application
    // object goes with the thread that made it, and the thread is joined.
    bool End() {
        std::unique_lock lock(m_mutex);
        m_ended = true;
        if (!m_thread.joinable()) return false;
        if (m_running && m_application != nullptr) {
            QMetaObject::invokeMethod(
                m_application,
                [] {
                    detail::EndRunningDialogs();
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
            m_changed.wait_for(lock, kEndBound, [this] { return !m_running; });
        }
        lock.unlock();
        m_thread.join();
        return true;
    }

private:
    void Run() {
        QApplication* application = nullptr;
        if (DesktopReachable()) {
            // Qt keeps references to argc and argv for the life of the application object.
            static int argc = 1;
            static char name[] = "kavira";
            static char* argv[] = {name, nullptr};
            application = NewUiApplication(argc, argv);
            // The windows of a library come and go; the thread stays until the facade ends it.
            application->setQuitOnLastWindowClosed(false);
        }
        {
            std::lock_guard lock(m_mutex);
            m_application = application;
            m_running = application != nullptr;
            m_started = true;
        }
        m_changed.notify_all();
        if (application == nullptr) return;
        QApplication::exec();
        delete application;
        {
            std::lock_guard lock(m_mutex);
            m_application = nullptr;
            m_running = false;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    QApplication* m_application = nullptr;
    bool m_started = false;
    bool m_running = false;
    bool m_ended = false;
};

FacadeThread gFacadeThread;

// The toolkit takes the first thread that asks for its thread as the process's main thread and keeps
// that one's records for good; it is to be the process's own main thread (the facade is loaded by it),
// not a thread that ends, such as the one the facade starts.
[[maybe_unused]] const bool gMainThreadKnown = QThread::currentThread() != nullptr;

// One call handed to the UI thread; shared by the caller and the queued event, which may outlive
// a caller that gave up.
struct PendingCall {
    enum class State { Queued, Running, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Queued;
};

}  // namespace

bool IsUiThread() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return OnMainThread();
    return QThread::currentThread() == application->thread();
}

bool CallOnUiThread(const std::function<void()>& call, std::uint32_t startTimeoutMs) {
    if (IsUiThread()) {
        call();
        return true;
    }
    if (!gFacadeThread.Ensure()) return false;
    auto pending = std::make_shared<PendingCall>();
    // The call stays the caller's: it waits here until the call has run or is given up.
    const std::function<void()>* const toRun = &call;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [pending, toRun] {
            {
                std::lock_guard lock(pending->mutex);
                if (pending->state == PendingCall::State::Abandoned) return;
                pending->state = PendingCall::State::Running;
            }
            (*toRun)();
            {
                std::lock_guard lock(pending->mutex);
                pending->state = PendingCall::State::Done;
            }
            pending->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(pending->mutex);
    if (!pending->changed.wait_for(lock, std::chrono::milliseconds(startTimeoutMs),
                                   [&] { return pending->state != PendingCall::State::Queued; })) {
        pending->state = PendingCall::State::Abandoned;
        return false;
    }
    pending->changed.wait(lock, [&] { return pending->state == PendingCall::State::Done; });
    return true;
}

namespace detail {
bool EndFacadeUiThread() { return gFacadeThread.End(); }
}  // namespace detail

}  // namespace platform::ui
