// The prompt pipe's reader thread: it waits for bytes, cuts them into words and extra bytes, and
// queues whole words. A pipe that breaks, or a word whose extra bytes do not come in time, ends it.
#include "cardprompt/prompt_pipe_reader.h"

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/named_pipe.h"
#include "platform/client/synch.h"

namespace {

constexpr DWORD kExtraFlag = 0x8000;
constexpr DWORD kExtraCountMask = 0x7FFF;
// While extra bytes are due the reader looks again this often, on the platform clock that bounds them.
constexpr std::uint32_t kExtraPollMs = 2;
// An idle reader waits on the pipe itself, in slices this long: the bound on noticing a stop.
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
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
}

void CPromptPipeReader::Close() {
    {
        std::lock_guard guard(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_hPipe != nullptr) CloseHandle(m_hPipe);
    m_hPipe = nullptr;
    std::lock_guard guard(m_mutex);
    m_queue.clear();
    m_bBroken = false;
}

bool CPromptPipeReader::Push(PromptWord&& word) {
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_bStop || m_queue.size() < kQueueLimit; });
        if (m_bStop) return false;
        m_queue.push_back(std::move(word));
    }
    m_changed.notify_all();
    if (m_notify) m_notify();
    return true;
}

void CPromptPipeReader::MarkBroken(const std::string& why) {
    if (m_log) m_log(why);
    {
        std::lock_guard guard(m_mutex);
        m_bBroken = true;
    }
    m_changed.notify_all();
    if (m_notify) m_notify();
}

void CPromptPipeReader::Run() {
    std::vector<BYTE> pending;
    std::vector<BYTE> chunk(kReadChunk);
    bool waitingForExtra = false;
    std::uint64_t wordSeenMs = 0;
    platform::Clock& clock = platform::GetClock();
    // The first look, and a word still short of its extra bytes while bytes come, do not wait.
    bool lookAtOnce = true;
    for (;;) {
        {
            std::lock_guard guard(m_mutex);
            if (m_bStop) return;
        }
        // Ready: bytes came, or the other end (or the host) went, or the handle is no more (the
        // host's end took it along): the read then reports which. Only a wait that ran out is not.
        const auto look = [this](DWORD ms) {
            return platform::WaitForPipeData(m_hPipe, ms) || GetLastError() != WAIT_TIMEOUT;
        };
        bool ready = false;
        if (lookAtOnce) {
            ready = look(0);
        } else if (pending.size() >= 4) {
            clock.SleepMs(kExtraPollMs);
            ready = look(0);
        } else {
            ready = look(kIdleWaitMs);
        }
        DWORD got = 0;
        if (ready) {
            if (!ReadFile(m_hPipe, chunk.data(), kReadChunk, &got, nullptr)) {
                const DWORD error = GetLastError();
                MarkBroken(error == ERROR_BROKEN_PIPE ? "Pipe broken (ERR=" + std::to_string(error) + ")"
                                                      : "## Error Reading Key (ERR=" + std::to_string(error) + ")");
                return;
            }
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
        }
        // Whole words leave the buffer in order.
        std::vector<PromptWord> words;
        if (CutPromptWords(pending, words) > 0) waitingForExtra = false;
        for (PromptWord& item : words)
            if (!Push(std::move(item))) return;
        if (pending.size() >= 4) {
            // A word waits for its extra bytes, for a bounded time.
            const std::uint64_t now = clock.SteadyMs();
            if (!waitingForExtra) wordSeenMs = now;
            waitingForExtra = true;
            if (now - wordSeenMs >= m_extraDueMs) {
                MarkBroken("ERR: No Extra Data Read");
                return;
            }
        }
        lookAtOnce = got > 0 && pending.size() >= 4;
    }
}

CPromptPipeReader::Result CPromptPipeReader::TakeLocked(PromptWord& word) {
    if (!m_queue.empty()) {
        word = std::move(m_queue.front());
        m_queue.pop_front();
        m_changed.notify_all();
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
