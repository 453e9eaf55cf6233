// The reading end of the prompt pipe: opened for reading only, and only when its server is a
// privileged user; a thread of its own reads whole words with their extra bytes and hands them in
// order to the UI thread through a bounded queue, so the UI never waits on the pipe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

struct PromptWord {
    DWORD word = 0;           // with the extra-count bits cleared
    std::vector<BYTE> extra;  // the extra bytes announced by the word
};

// Takes the whole words (with all their extra bytes) from the front of `pending` into `words`, in
// order; what is left is the start of a word still coming. Returns the number taken.
size_t CutPromptWords(std::vector<BYTE>& pending, std::vector<PromptWord>& words);

class CPromptPipeReader {
public:
    // Words that may wait for the UI thread; the reader stops reading while the queue is full.
    static constexpr size_t kQueueLimit = 256;
    // Extra bytes must follow their word within this time, else the pipe counts as broken.
    static constexpr std::uint32_t kExtraBytesDueMs = 2000;

    using LogFunction = std::function<void(const std::string&)>;

    explicit CPromptPipeReader(LogFunction log = {}, std::uint32_t extraBytesDueMs = kExtraBytesDueMs);
    ~CPromptPipeReader();
    CPromptPipeReader(const CPromptPipeReader&) = delete;
    CPromptPipeReader& operator=(const CPromptPipeReader&) = delete;

    // Opens the pipe (a busy pipe is waited for up to 1 s, a few attempts in all); 0 on success, else
    // the error. ERROR_ACCESS_DENIED when the pipe's server is not a privileged user.
    DWORD Open(const std::string& pipeName);
    // Starts the reading thread; `notify` is called from it after each word queued and when the pipe
    // broke, so the UI thread can wake.
    void Start(std::function<void()> notify = {});
    // Stops the thread and closes the pipe.
    void Close();

    enum class Result { Word, Empty, Broken };
    // The next word in order; Broken once the pipe broke and every word before it was taken.
    Result Take(PromptWord& word);
    // As Take, waiting up to `timeoutMs` for a word or the break.
    Result Wait(PromptWord& word, std::uint32_t timeoutMs);

private:
    void Run();
    bool Push(PromptWord&& word);
    void MarkBroken(const std::string& why);
    Result TakeLocked(PromptWord& word);

    LogFunction m_log;
    std::uint32_t m_extraDueMs;
    HANDLE m_hPipe = nullptr;
    std::thread m_thread;
    std::function<void()> m_notify;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<PromptWord> m_queue;
    bool m_bBroken = false;
    bool m_bStop = false;
};
