// The prompt pipe's reader thread: it waits for bytes, cuts them into words and extra bytes, and
// queues whole words. A pipe that breaks, or a word whose extra bytes do not come in time, ends it.
#include "cardprompt/pipe/prompt_pipe_reader.h"

#include <unistd.h>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"

namespace {

constexpr DWORD kExtraFlag = 0x8000;
constexpr DWORD kExtraCountMask = 0x7FFF;
// While extra bytes are due the reader looks again this often, on the platform clock that bounds them.
constexpr std::uint32_t kExtraPollMs = 2;
// An idle reader waits on the pipe itself, in slices this long: the bound on noticing a stop. While
// the UI thread reads, bytes left unread through a whole slice are taken over by the reader's thread.
constexpr DWORD kIdleWaitMs = 50;
// The most one read takes from the pipe; what is left stays for the next.
constexpr DWORD kReadChunk = 4096;

}  // namespace

size_t CutPromptWords(std::vector<BYTE>& pending, std::vector<PromptWord>& words) {
    size_t used = 0;
    size_t taken = 0;
    while (pending.size() - used >= 4) {
        const BYTE* at = pending.data() + used;
        const DWORD word = at[0] | at[1] << 8 | at[2] << 16 | static_cast<DWORD>(at[3]) << 24;
        const size_t extra = (word & kExtraFlag) != 0 ? (word & kExtraCountMask) : 0;
        if (pending.size() - used < 4 + extra) break;
        PromptWord item;
        item.word = word & ~kExtraFlag;
        item.extra.assign(at + 4, at + 4 + extra);
        words.push_back(std::move(item));
        used += 4 + extra;
        ++taken;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return taken;
}

CPromptPipeReader::CPromptPipeReader(LogFunction log, std::uint32_t extraBytesDueMs)
    : m_log(std::move(log)), m_extraDueMs(extraBytesDueMs) {}

CPromptPipeReader::~CPromptPipeReader() { Close(); }

DWORD CPromptPipeReader::Open(const std::string& pipeName) {
    Close();
    if (pipeName.empty()) return ERROR_INVALID_NAME;
    DWORD error = ERROR_SUCCESS;
    for (int tries = 3;;) {
        HANDLE handle = CreateFileA(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            // The prompt takes words only from the service: a pipe another user serves is refused.
            std::uint32_t server = 0;
            if (!platform::GetNamedPipeServerUserId(handle, server) || !platform::IsPrivilegedUser(server)) {
                if (m_log) m_log("## ERROR pipe server is not privileged");
                CloseHandle(handle);
                return ERROR_ACCESS_DENIED;
            }
            if (m_log) m_log("Named Pipe <" + pipeName + ">");
            m_hPipe = handle;
            return ERROR_SUCCESS;
        }
        error = GetLastError();
        if (m_log) m_log("NamedPipe error: " + std::to_string(error));
        if (error == ERROR_PIPE_BUSY) {
            --tries;
            WaitNamedPipeA(pipeName.c_str(), 1000);
        }
        if (tries-- <= 0) return error;
    }
}

void CPromptPipeReader::Start(std::function<void()> notify) {
    if (m_hPipe == nullptr || m_thread.joinable()) return;
    m_notify = std::move(notify);
    {
        std::lock_guard guard(m_mutex);
        m_bStop = false;
    }
    m_thread = std::thread([this] { Run(); });
}

void CPromptPipeReader::Close() {
    {
        std::lock_guard guard(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    m_threadWake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_hPipe != nullptr) CloseHandle(m_hPipe);
    m_hPipe = nullptr;
    if (m_waitFd >= 0) ::close(m_waitFd);
    m_waitFd = -1;
    m_uiReads = false;
    {
        std::lock_guard guard(m_readMutex);
        m_pending.clear();
        m_cut.clear();
        m_bWaitingForExtra = false;
        m_bEnded = false;
    }
    std::lock_guard guard(m_mutex);
    m_queue.clear();
    m_bBroken = false;
}

int CPromptPipeReader::WaitDescriptor() {
    if (m_waitFd < 0 && m_hPipe != nullptr) m_waitFd = platform::DuplicatePipeWaitDescriptor(m_hPipe);
    return m_waitFd;
}

void CPromptPipeReader::SetUiReads(bool on) { m_uiReads = on; }

bool CPromptPipeReader::ReadReady() {
    if (m_hPipe == nullptr) return false;
    m_uiReadCount.fetch_add(1);
    std::lock_guard guard(m_readMutex);
    // The UI thread is awake already: no notify.
    const Step step = ReadAvailable(false);
    return step != Step::Full && step != Step::Ended;
}

bool CPromptPipeReader::Looks(DWORD ms) {
    // Ready: bytes came, or the other end (or the host) went, or the handle is no more (the host's
    // end took it along): the read then reports which. Only a wait that ran out is not.
    return platform::WaitForPipeData(m_hPipe, ms) || GetLastError() != WAIT_TIMEOUT;
}

bool CPromptPipeReader::QueueCut(bool notify) {
    bool queued = false;
    bool room = true;
    {
        std::lock_guard guard(m_mutex);
        while (!m_cut.empty()) {
            if (m_queue.size() >= kQueueLimit) {
                room = false;
                break;
            }
            m_queue.push_back(std::move(m_cut.front()));
            m_cut.pop_front();
            queued = true;
        }
    }
    if (queued) {
        m_changed.notify_all();
        if (notify && m_notify) m_notify();
    }
    return room;
}

void CPromptPipeReader::MarkBroken(const std::string& why, bool notify) {
    if (m_log) m_log(why);
    m_bEnded = true;
    {
        std::lock_guard guard(m_mutex);
        m_bBroken = true;
    }
    m_changed.notify_all();
    if (notify && m_notify) m_notify();
}

CPromptPipeReader::Step CPromptPipeReader::ReadAvailable(bool notify) {
    if (m_bEnded) return Step::Ended;
    // Words cut earlier go first; no byte is read while any of them waits for room, so a break
    // found by a read always comes after them.
    if (!QueueCut(notify)) return Step::Full;
    if (m_chunk.size() != kReadChunk) m_chunk.resize(kReadChunk);
    while (Looks(0)) {
        DWORD got = 0;
        if (!ReadFile(m_hPipe, m_chunk.data(), kReadChunk, &got, nullptr)) {
            const DWORD error = GetLastError();
            MarkBroken(error == ERROR_BROKEN_PIPE ? "Pipe broken (ERR=" + std::to_string(error) + ")"
                                                  : "## Error Reading Key (ERR=" + std::to_string(error) + ")",
                       notify);
            return Step::Ended;
        }
        m_pending.insert(m_pending.end(), m_chunk.begin(), m_chunk.begin() + got);
        // Whole words leave the buffer in order.
        std::vector<PromptWord> words;
        if (CutPromptWords(m_pending, words) > 0) m_bWaitingForExtra = false;
        for (PromptWord& item : words) m_cut.push_back(std::move(item));
        if (!QueueCut(notify)) return Step::Full;
        // A short read took what there was: no second look.
        if (got < kReadChunk) break;
    }
    if (m_pending.size() >= 4) {
        // A word waits for its extra bytes, for a bounded time.
        const std::uint64_t now = platform::GetClock().SteadyMs();
        if (!m_bWaitingForExtra) m_wordSeenMs = now;
        m_bWaitingForExtra = true;
        if (now - m_wordSeenMs >= m_extraDueMs) {
            MarkBroken("ERR: No Extra Data Read", notify);
            return Step::Ended;
        }
        return Step::Partial;
    }
    return Step::Idle;
}

bool CPromptPipeReader::WaitForRoom() {
    std::unique_lock lock(m_mutex);
    m_threadWake.wait(lock, [this] { return m_bStop || m_queue.size() < kQueueLimit; });
    return !m_bStop;
}

void CPromptPipeReader::Run() {
    platform::Clock& clock = platform::GetClock();
    // The first look does not wait.
    bool lookAtOnce = true;
    // While the UI thread reads: what it had read when this thread last found bytes waiting.
    bool unreadSeen = false;
    std::uint64_t uiReadsSeen = 0;
    for (;;) {
        if (!WaitForRoom()) return;
        bool cut = false;
        bool partial = false;
        {
            std::lock_guard guard(m_readMutex);
            if (m_bEnded) return;
            cut = !m_cut.empty();
            partial = m_pending.size() >= 4;
        }
        bool read = false;
        if (lookAtOnce || cut) {
            read = true;
        } else if (partial) {
            // Extra bytes are due: look again soon, on the clock that bounds them.
            clock.SleepMs(kExtraPollMs);
            read = true;
        } else if (m_uiReads) {
            // The UI thread reads what comes; this thread takes over bytes that lay unread through a
            // whole slice (the UI is in a synchronous sound or otherwise busy), and a host that went.
            {
                std::unique_lock lock(m_mutex);
                m_threadWake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [this] { return m_bStop; });
                if (m_bStop) return;
            }
            const std::uint64_t uiReads = m_uiReadCount.load();
            const bool waiting = Looks(0);
            read = waiting && unreadSeen && uiReads == uiReadsSeen;
            unreadSeen = waiting;
            uiReadsSeen = uiReads;
        } else {
            read = Looks(kIdleWaitMs);
        }
        lookAtOnce = false;
        if (!read) continue;
        std::lock_guard guard(m_readMutex);
        if (ReadAvailable(true) == Step::Ended) return;
    }
}

CPromptPipeReader::Result CPromptPipeReader::TakeLocked(PromptWord& word) {
    if (!m_queue.empty()) {
        // Only a full queue holds the reader's thread back.
        if (m_queue.size() >= kQueueLimit) m_threadWake.notify_all();
        word = std::move(m_queue.front());
        m_queue.pop_front();
        return Result::Word;
    }
    return m_bBroken ? Result::Broken : Result::Empty;
}

CPromptPipeReader::Result CPromptPipeReader::Take(PromptWord& word) {
    std::lock_guard guard(m_mutex);
    return TakeLocked(word);
}

CPromptPipeReader::Result CPromptPipeReader::Wait(PromptWord& word, std::uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [this] { return !m_queue.empty() || m_bBroken; });
    return TakeLocked(word);
}
