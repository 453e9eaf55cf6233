// A prompt started for a pipe lives for that pipe alone: until it is open, a thread of its own ends
// the process when the root's host is gone (or was never there) or a bound passed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Long after the service gave up waiting for the prompt to connect (it waits 5 s); long enough to
// read the box a failed start shows.
inline constexpr std::uint32_t kPromptPipeOpenLimitMs = 30000;

class CPromptLifeline {
public:
    using EndFunction = std::function<void(const std::string& why)>;

    // Starts watching; `end` is called once, from the watching thread, with the reason.
    CPromptLifeline(std::uint32_t limitMs, EndFunction end);
    // Disarms and waits for the thread.
    ~CPromptLifeline();
    CPromptLifeline(const CPromptLifeline&) = delete;
    CPromptLifeline& operator=(const CPromptLifeline&) = delete;

    // The pipe is open (or the run is over): nothing ends the process any more.
    void Disarm();

private:
    void Run(std::uint32_t limitMs);

    EndFunction m_end;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::thread m_thread;
};
