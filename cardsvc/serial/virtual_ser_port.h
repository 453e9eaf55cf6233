// CVirtualSerPort: the virtual serial channel's port handling (the reader thread that waits out its
// start delay, opens "\\.\cardsvc" every second until it opens, and reads framed requests), and
// CVirtualSerPortWts, which runs each request through the control-request dispatcher and writes
// the answer back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/system/debug_output.h"
#include "platform/serial/serial_port.h"
#include "cardsvc/serial/wts_ser_frame.h"

class CVirtualSerPort {
public:
    static constexpr size_t kReadBufferSize = 64000;
    static constexpr DWORD kRestartDelayMs = 5000;

    CVirtualSerPort() = default;
    virtual ~CVirtualSerPort();
    CVirtualSerPort(const CVirtualSerPort&) = delete;
    CVirtualSerPort& operator=(const CVirtualSerPort&) = delete;

    virtual void OnChannelRequest(std::span<const std::uint8_t> /*block*/) {}
    virtual void OnChannelOpened() {}
    virtual void OnChannelClosed() {}

    BOOL Start(int argument, CDebugOutput* debug, DWORD startDelayMs);
    // Start again with the kept argument and channel (the control requests' start).
    BOOL Start(DWORD startDelayMs) { return Start(m_nArgument, m_pDebug, startDelayMs); }
    // Ends the reader thread: up to 51 looks 100 ms apart. Called on the reader thread itself (a
    // request that came over the channel), it takes effect once that request's answer is written.
    BOOL Stop();
    // Stop, then Start with the kept argument and channel and 5000 ms; on the reader thread itself
    // the same thread closes the port, waits and opens it again (one reader on the port at a time).
    BOOL Restart();
    BOOL IsPortOpen() const { return m_bPortOpen ? TRUE : FALSE; }
    // TRUE when every byte was written within 1000 ms.
    BOOL Write(std::span<const std::uint8_t> bytes);

protected:
    CDebugOutput& Debug();

private:
    enum class Pending { kNone, kStop, kRestart };
    void ReaderThread();
    // Waits `ms` on the platform clock (a test's in 100 ms steps); false when the stop came first.
    bool Delay(DWORD ms);
    bool OpenPort();
    // Reads up to `size` bytes within 1000 ms; the count that came.
    size_t ReadFor(std::uint8_t* buffer, size_t size);
    void ClosePort();

    CSerial m_serial;
    std::mutex m_writeLock;
    CDebugOutput* m_pDebug = nullptr;
    CDebugOutputDummy m_noDebug;
    std::atomic<bool> m_bStop{false};
    std::mutex m_stopMutex;  // a stop from outside is told to a Delay under it
    std::condition_variable m_stopChanged;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bPortOpen{false};
    std::atomic<Pending> m_pending{Pending::kNone};
    std::thread m_thread;
    std::thread::id m_threadId;
    int m_nArgument = 0;
    std::atomic<DWORD> m_nStartDelayMs{0};
};

class CVirtualSerPortWts : public CVirtualSerPort {
public:
    // The dispatcher every request runs through (the service's control-request dispatcher).
    void SetDispatcher(IControlRequestDispatcher* dispatcher) { m_pDispatcher = dispatcher; }

    void OnChannelRequest(std::span<const std::uint8_t> block) override;
    void OnChannelOpened() override;
    void OnChannelClosed() override;

private:
    std::atomic<IControlRequestDispatcher*> m_pDispatcher{nullptr};
};

// The service module's one channel.
CVirtualSerPortWts& TheVirtualSerPort();
