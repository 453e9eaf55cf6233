/*
 * Runs a watching thread that either stops silently after Disarm() or calls the end function with
 * a reason: no host at the start, the host lost later, or the limit reached. The flag m_disarmed
 * is shared between the threads under m_lock, and m_changed wakes the watcher as soon as it is
 * set. The end function is called with the lock released, so it may call Disarm() itself.
 */
#include "cardprompt/app/prompt_lifeline.h"

#include <chrono>

#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"

CPromptLifeline::CPromptLifeline(std::uint32_t limitMs, EndFunction end) : m_end(std::move(end)) {
    m_thread = std::thread([this, limitMs] { Run(limitMs); });
}

// Must not run on the watching thread, which cannot join itself; the end function therefore must
// not destroy this object.
CPromptLifeline::~CPromptLifeline() {
    Disarm();
    if (m_thread.joinable()) m_thread.join();
}

void CPromptLifeline::Disarm() {
    std::lock_guard guard(m_lock);
    m_disarmed = true;
    m_changed.notify_all();
}

void CPromptLifeline::Run(std::uint32_t limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The pipe lives in the root's host: without it, or once it is gone, there is no pipe to open.
    const bool hostSeen = platform::client::HostProcessId() != 0;
    // Noted once, so that every later check asks about the host seen at the start.
    const std::uint64_t generation = platform::client::HostGeneration();
    if (!hostSeen) {
        std::unique_lock lock(m_lock);
        if (m_disarmed) return;
        lock.unlock();
        m_end("no host");
        return;
    }
    const auto slice = std::chrono::nanoseconds(platform::client::kHostCheckNs);
    std::unique_lock lock(m_lock);
    while (!m_disarmed) {
        if (platform::client::HostLost(generation)) {
            lock.unlock();
            m_end("host gone");
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lock.unlock();
            m_end("not opened within " + std::to_string(limitMs) + " ms");
            return;
        }
        // Sleeps for the check interval or the time left, whichever is shorter. The lock is free
        // meanwhile, so Disarm() can get in; a spurious wake just goes round the loop again.
        m_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
    }
}
