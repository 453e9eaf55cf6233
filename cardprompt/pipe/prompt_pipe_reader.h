// The reading end of the prompt pipe: opened for reading only, and only when its server is a
// privileged user; whole words with their extra bytes go in order to the UI thread through a bounded
// queue. A thread of its own reads them, or, while the UI thread waits on the pipe in its event loop,
// takes over only what the UI leaves unread (modal boxes, synchronous sounds), so the UI never waits
// on the pipe and a key costs no hop between threads.
#pragma once

#include <atomic>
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
    // Stops the thread and closes the pipe (and the wait descriptor).
    void Close();

    // The UI thread's side. A descriptor (owned by the reader, valid until Close) that polls readable
    // when the pipe has bytes or its writer went, for the UI's event loop; -1 without an open pipe.
    int WaitDescriptor();
    // While on, the UI thread calls ReadReady when the descriptor is readable, and the reader's
    // thread reads only bytes that lay unread through one of its wait slices, and the host's loss.
    void SetUiReads(bool on);
    // Reads what the pipe holds now, without waiting, into the queue. False when the descriptor is
    // not worth watching until the next Take: the queue is full, or the pipe ended.
    bool ReadReady();

    enum class Result { Word, Empty, Broken };
    // The next word in order; Broken once the pipe broke and every word before it was taken.
    Result Take(PromptWord& word);
    // As Take, waiting up to `timeoutMs` for a word or the break.
    Result Wait(PromptWord& word, std::uint32_t timeoutMs);

private:
    enum class Step { Idle, Partial, Full, Ended };
    void Run();
    // Waits while the queue is full; false when asked to stop.
    bool WaitForRoom();
    // The pipe has bytes, went, or its handle did; a wait that merely ran out is not ready.
    bool Looks(DWORD ms);
    // With m_readMutex held: reads while the pipe has bytes and the queue room, queues whole words
    // (notifying when `notify`), and keeps the extra bytes' bound.
    Step ReadAvailable(bool notify);
    // Moves cut words into the queue while it has room; false when some must still wait.
    bool QueueCut(bool notify);
    void MarkBroken(const std::string& why, bool notify);
    Result TakeLocked(PromptWord& word);

    LogFunction m_log;
    std::uint32_t m_extraDueMs;
    HANDLE m_hPipe = nullptr;
    std::thread m_thread;
    std::function<void()> m_notify;

    int m_waitFd = -1;
    std::atomic<bool> m_uiReads{false};
    std::atomic<std::uint64_t> m_uiReadCount{0};

    // The reading side, whichever thread reads: bytes of a word still coming, words cut but not yet
    // queued (the queue was full), the extra bytes' clock.
    std::mutex m_readMutex;
    std::vector<BYTE> m_pending;
    std::deque<PromptWord> m_cut;
    std::vector<BYTE> m_chunk;
    bool m_bWaitingForExtra = false;
    std::uint64_t m_wordSeenMs = 0;
    bool m_bEnded = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;     // a word queued or the break: for Wait
    std::condition_variable m_threadWake;  // room in the queue or the stop: for the reader's thread
    std::deque<PromptWord> m_queue;
    bool m_bBroken = false;
    bool m_bStop = false;
};
