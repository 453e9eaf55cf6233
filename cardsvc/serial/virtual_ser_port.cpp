// The virtual serial channel's reader thread, its start, stop and restart, and the executor.
#include "cardsvc/serial/virtual_ser_port.h"

#include <chrono>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace {

constexpr char kPortName[] = "\\\\.\\cardsvc";
constexpr DWORD kIoWaitMs = 1000;

}  // namespace

CVirtualSerPortWts& TheVirtualSerPort() {
    static CVirtualSerPortWts* port = new CVirtualSerPortWts();
    return *port;
}

CVirtualSerPort::~CVirtualSerPort() {
    Stop();
    if (m_thread.joinable()) m_thread.detach();
}

CDebugOutput& CVirtualSerPort::Debug() { return m_pDebug != nullptr ? *m_pDebug : m_noDebug; }

BOOL CVirtualSerPort::Start(int argument, CDebugOutput* debug, DWORD startDelayMs) {
    if (m_thread.joinable() && std::this_thread::get_id() == m_threadId) {
        // Stop and Start asked over the channel itself: this thread reopens after the answer.
        m_nStartDelayMs = startDelayMs;
        m_pending = Pending::kRestart;
        return TRUE;
    }
    m_nArgument = argument;
    m_pDebug = debug;
    m_nStartDelayMs = startDelayMs;
    if (m_thread.joinable() && !m_bRunning) m_thread.join();
    if (m_thread.joinable()) return TRUE;  // a reader still runs (one not stopped in time): no second one
    m_bStop = false;
    m_pending = Pending::kNone;
    Debug().WriteText("WTSSER: Starting thread\n");
    m_bRunning = true;
    m_thread = std::thread([this] { ReaderThread(); });
    m_threadId = m_thread.get_id();
    return TRUE;
}

BOOL CVirtualSerPort::Stop() {
    if (!m_thread.joinable()) return TRUE;
    if (std::this_thread::get_id() == m_threadId) {
        // A request over the channel: its answer is still to be written by this very thread.
        if (m_pending != Pending::kRestart) m_pending = Pending::kStop;
        return TRUE;
    }
    {
        std::lock_guard lock(m_stopMutex);
        m_bStop = true;
    }
    m_stopChanged.notify_all();
    for (int i = 0; i < 51 && m_bRunning; ++i) platform::GetClock().SleepMs(100);
    // Waits for the thread's last steps in real time: the clock above may be a test's.
    for (int i = 0; i < 510 && m_bRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_bRunning) {
        Debug().WriteText("WTSSER: ## reader thread did not end ##\n");
        return TRUE;
    }
    m_thread.join();
    return TRUE;
}

BOOL CVirtualSerPort::Restart() {
    if (m_thread.joinable() && std::this_thread::get_id() == m_threadId) return Start(m_nArgument, m_pDebug, kRestartDelayMs);
    Stop();
    return Start(m_nArgument, m_pDebug, kRestartDelayMs);
}

BOOL CVirtualSerPort::Write(std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(m_writeLock);
    DWORD written = 0;
    return m_serial.Write(bytes.data(), bytes.size(), &written, kIoWaitMs) == ERROR_SUCCESS &&
                   written == bytes.size()
               ? TRUE
               : FALSE;
}

bool CVirtualSerPort::Delay(DWORD ms) {
    if (platform::UsesSystemClock()) {
        // Asleep until the time is up or the stop comes, not waking every step to look for it.
        std::unique_lock lock(m_stopMutex);
        m_stopChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStop.load(); });
        return !m_bStop;
    }
    const std::uint64_t end = platform::GetClock().SteadyMs() + ms;
    while (platform::GetClock().SteadyMs() < end) {
        if (m_bStop) return false;
        platform::GetClock().SleepMs(100);
        // A test clock moves on at once: a moment of real time keeps that from spinning.
        if (!platform::UsesSystemClock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !m_bStop;
}

bool CVirtualSerPort::OpenPort() {
    std::lock_guard guard(m_writeLock);
    if (m_serial.Open(kPortName, 0, 0, true) != ERROR_SUCCESS) return false;
    m_serial.Setup(CSerial::EBaud115200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1);
    m_serial.SetupHandshaking_None();
    m_serial.SetupReadTimeouts_NonBlocking();
    m_serial.Purge();
    Debug().WriteText("WTSSER: COM Port successfully opened\n");
    m_bPortOpen = true;
    return true;
}

void CVirtualSerPort::ClosePort() {
    std::lock_guard guard(m_writeLock);
    m_serial.Close();
    m_bPortOpen = false;
}

size_t CVirtualSerPort::ReadFor(std::uint8_t* buffer, size_t size) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoWaitMs);
    size_t done = 0;
    while (done < size && !m_bStop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        DWORD got = 0;
        if (m_serial.Read(buffer + done, size - done, &got, static_cast<DWORD>(std::min<long>(left, 100))) !=
            ERROR_SUCCESS)
            break;
        if (got == 0) {
            // A line whose far end is closed answers at once with nothing: no busy loop on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        done += got;
    }
    return done;
}

void CVirtualSerPort::ReaderThread() {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    for (bool again = true; again;) {
        again = false;
        if (Delay(m_nStartDelayMs)) {
            while (!m_bStop && !m_bPortOpen) {
                if (!Delay(1000)) break;
                if (OpenPort()) OnChannelOpened();
            }
        }
        while (!m_bStop && m_bPortOpen) {
            if (ReadFor(buffer.data(), kWtsSerHeadLength) != kWtsSerHeadLength) continue;
            if (!HasWtsSerMagic(buffer)) continue;
            const size_t n = WtsSerBodyLength(buffer);
            if (n > kReadBufferSize - kWtsSerHeadLength - 1) continue;
            const size_t got = ReadFor(buffer.data() + kWtsSerHeadLength, n);
            OnChannelRequest(std::span<const std::uint8_t>(buffer.data(), kWtsSerHeadLength + got));
            // A stop or restart asked by that request takes effect now that its answer is out.
            const Pending pending = m_pending.exchange(Pending::kNone);
            if (pending == Pending::kStop) m_bStop = true;
            if (pending == Pending::kRestart) {
                ClosePort();
                OnChannelClosed();
                again = true;
            }
        }
    }
    if (m_bPortOpen) {
        ClosePort();
        OnChannelClosed();
    }
    m_bRunning = false;
}

void CVirtualSerPortWts::OnChannelRequest(std::span<const std::uint8_t> block) {
    IControlRequestDispatcher* dispatcher = m_pDispatcher;
    if (dispatcher == nullptr) {
        Debug().WriteText("WTSSER: ## no dispatcher ##\n");
        return;
    }
    const auto answer = AnswerWtsSerRequest(block, *dispatcher, Debug());
    if (answer) Write(*answer);
}

void CVirtualSerPortWts::OnChannelOpened() { Debug().WriteText("WTSSER: OnChannelOpened\n"); }

void CVirtualSerPortWts::OnChannelClosed() { Debug().WriteText("WTSSER: OnChannelClosed\n"); }
