// Pipe ends: a socket each (stream for byte pipes, sequenced packets for message pipes). The host
// pairs server instances with clients; reading, writing and peeking happen here on the sockets.
#include "platform/client/devices/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/host_life.h"
#include "platform/client/devices/device_file.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/object_access.h"
#include "platform/client/host/syshost_connection.h"

namespace platform::client {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// The pipe's own name after "\\.\pipe\"; empty when the name is no pipe name.
std::string PipeName(LPCSTR name) {
    if (name == nullptr) return {};
    std::size_t prefix = sizeof kPipePrefix - 1;
    if (std::strlen(name) <= prefix || ::strncasecmp(name, kPipePrefix, prefix) != 0) return {};
    return name + prefix;
}

class PipeEnd : public HandleObject {
public:
    PipeEnd(UniqueFd fd, bool server, DWORD pipeMode, bool mayRead, bool mayWrite)
        : fd_(std::move(fd)),
          server_(server),
          messageType_((pipeMode & PIPE_TYPE_MESSAGE) != 0),
          messageRead_(server && (pipeMode & PIPE_READMODE_MESSAGE) != 0),
          noWait_(server && (pipeMode & PIPE_NOWAIT) != 0),
          mayRead_(mayRead),
          mayWrite_(mayWrite),
          generation_(HostGeneration()) {}

    HandleType Type() const override { return server_ ? HandleType::PipeServer : HandleType::PipeClient; }
    bool HostBound() const override { return server_; }
    // A client end too: the host paired it, and nothing of a host that ended lives on.
    bool EndsWithHost() const override { return true; }
    // A wait on a handle closed meanwhile would wait on a pipe nobody can name any more: it ends.
    void Closed(void*) override { CancelWaits(true); }

    void SetSlot(syshost::ObjectSlot* slot) { slot_ = slot; }
    void SetServer(DWORD pid, std::uint32_t uid) {
        serverPid_ = pid;
        serverUid_ = uid;
    }
    DWORD ServerPid() const { return serverPid_; }
    std::uint32_t ServerUid() const { return serverUid_; }
    syshost::ObjectSlot* Slot() const { return slot_; }
    bool Server() const { return server_; }
    // The host connection the end came from: a blocked transfer ends when that host dies.
    std::uint64_t Generation() const { return generation_; }
    bool NonBlocking() {
        std::lock_guard lock(mutex_);
        return noWait_;
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done) override;
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override;
    BOOL Peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left);
    // Ready when bytes are there or the other end or the host is gone within the time (INFINITE:
    // without a bound).
    FdWait AwaitData(DWORD timeoutMs) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) return FdWait::Ready;
            fd = fd_.Get();
        }
        const std::int64_t deadline = timeoutMs == INFINITE ? syshost::kNoDeadline
                                                            : syshost::MonotonicNowNs() +
                                                                  static_cast<std::int64_t>(timeoutMs) * 1'000'000;
        const FdWait result = WaitOn(fd, POLLIN, deadline);
        return result == FdWait::HostLost ? FdWait::Ready : result;
    }
    // Ends every wait on the end that is pending now (CancelIoEx), and with `closing` every later
    // one at once too; how many were pending.
    std::size_t CancelWaits(bool closing) {
        std::lock_guard lock(mutex_);
        closed_ = closed_ || closing;
        const std::uint64_t one = 1;
        for (int cancel : waits_) (void)!::write(cancel, &one, sizeof one);
        return waits_.size();
    }
    // A descriptor of the socket for waiting only; -1 in message mode, where a partly read message
    // waits in pending_ and the socket would not show it.
    int DuplicateForWait() {
        std::lock_guard lock(mutex_);
        if (messageType_) return -1;
        return ::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0);
    }
    BOOL SetMode(DWORD mode);
    void Replace(UniqueFd fd) {
        std::lock_guard lock(mutex_);
        ::shutdown(fd_.Get(), SHUT_RDWR);
        fd_ = std::move(fd);
        pending_.clear();
    }

private:
    // The error that a server instance without a client answers with, or 0 when it has one.
    DWORD NotConnected() const {
        if (!server_ || slot_ == nullptr) return 0;
        switch (slot_->word.load()) {
            case syshost::kPipeListening:
                return ERROR_PIPE_LISTENING;
            case syshost::kPipeDisconnected:
                return ERROR_PIPE_NOT_CONNECTED;
            default:
                return 0;
        }
    }
    // The other end is gone (not merely done with writing).
    bool HungUp(int fd) const {
        pollfd pfd{fd, 0, 0};
        return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
    }
    // The other end may still send (it has not shut down its writing side).
    static bool PeerWrites(int fd) {
        pollfd pfd{fd, POLLRDHUP, 0};
        return ::poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLRDHUP) == 0;
    }
    // Lets the socket send one message of `size` bytes: a message never exceeds the send buffer,
    // while a pipe's messages may be longer than the buffer sizes it was made with.
    static bool RoomForMessage(int fd, std::size_t size) {
        int current = 0;
        socklen_t length = sizeof current;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0) return false;
        const std::size_t wanted = size + kMessageOverhead;
        if (static_cast<std::size_t>(current) >= 2 * wanted) return false;  // already had room: too large
        int asked = static_cast<int>(std::min<std::size_t>(wanted, 1u << 30));
        int now = 0;
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) == 0 &&
               ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &length) == 0 && now > current;
    }
    // What the kernel counts against the send buffer besides the bytes of a message.
    static constexpr std::size_t kMessageOverhead = 4096;
    // Waits on `fd` (the end's socket) like WaitFdOrHostLost, and as long as no cancel comes: each
    // wait has a descriptor of its own that CancelWaits makes readable.
    FdWait WaitOn(int fd, short events, std::int64_t deadline) {
        UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        {
            std::lock_guard lock(mutex_);
            if (closed_) return FdWait::Cancelled;
            // Without a descriptor left for it the wait cannot be cancelled, but it still ends as
            // any other does.
            if (cancel) waits_.push_back(cancel.Get());
        }
        const FdWait result = WaitFdOrHostLost(fd, events, generation_, deadline, cancel.Get());
        if (cancel) {
            std::lock_guard lock(mutex_);
            std::erase(waits_, cancel.Get());
        }
        return result;
    }
    // Waits until the socket has one of `events` (or hangs up): 0, else the error of the transfer
    // (the host died meanwhile, or the wait was cancelled).
    DWORD Await(int fd, short events) {
        switch (WaitOn(fd, events, syshost::kNoDeadline)) {
            case FdWait::Cancelled:
                return ERROR_OPERATION_ABORTED;
            case FdWait::HostLost:
                return ERROR_BROKEN_PIPE;
            default:
                return 0;
        }
    }
    std::size_t Queued(int fd) const {
        int bytes = 0;
        return ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
    }
    // The common start of a read or write: clears the count, refuses a direction the end may not use
    // and a server instance without a client, and gives the socket and whether to wait on it.
    bool BeginTransfer(bool allowed, DWORD* done, int& fd, bool& wait);
    // Receives the next whole message into pending_; false with the error when none can be had.
    bool ReceiveMessage(int fd, bool wait, DWORD& error);

    std::mutex mutex_;
    UniqueFd fd_;
    const bool server_;
    const bool messageType_;
    bool messageRead_;
    bool noWait_;
    const bool mayRead_;
    const bool mayWrite_;
    const std::uint64_t generation_;
    syshost::ObjectSlot* slot_ = nullptr;
    DWORD serverPid_ = 0;
    std::uint32_t serverUid_ = 0;
    std::vector<std::uint8_t> pending_;  // the unread rest of a message
    std::vector<int> waits_;             // the cancel descriptors of the waits pending now
    bool closed_ = false;                // the handle was closed
};

bool PipeEnd::ReceiveMessage(int fd, bool wait, DWORD& error) {
    for (;;) {
        ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size > 0) {
            std::vector<std::uint8_t> message(static_cast<std::size_t>(size));
            ssize_t got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
            if (got < 0) continue;
            message.resize(static_cast<std::size_t>(got));
            std::lock_guard lock(mutex_);
            pending_.insert(pending_.end(), message.begin(), message.end());
            return true;
        }
        if (size == 0) {
            // An empty message, or the end: only a hang-up ends the pipe. An empty message is a
            // message like any other; its reader gets 0 bytes.
            if (HungUp(fd)) {
                error = ERROR_BROKEN_PIPE;
                return false;
            }
            if (!PeerWrites(fd)) {
                // A client that may only read: nothing will ever come but its going away.
                if (!wait) {
                    error = ERROR_NO_DATA;
                    return false;
                }
                if ((error = Await(fd, 0)) != 0) return false;
                continue;
            }
            char byte;
            if (::recv(fd, &byte, 0, MSG_DONTWAIT) == 0) return true;
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            error = ERROR_BROKEN_PIPE;
            return false;
        }
        if (!wait) {
            error = ERROR_NO_DATA;
            return false;
        }
        if ((error = Await(fd, POLLIN)) != 0) return false;
    }
}

bool PipeEnd::BeginTransfer(bool allowed, DWORD* done, int& fd, bool& wait) {
    if (done != nullptr) *done = 0;
    if (!allowed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (DWORD error = NotConnected()) {
        SetLastError(error);
        return false;
    }
    std::lock_guard lock(mutex_);
    fd = fd_.Get();
    wait = !noWait_;
    return true;
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* done) {
    int fd;
    bool wait;
    if (!BeginTransfer(mayRead_, done, fd, wait)) return FALSE;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (messageType_) {
        bool empty;
        {
            std::lock_guard lock(mutex_);
            empty = pending_.empty();
        }
        DWORD error = 0;
        if (empty && !ReceiveMessage(fd, wait, error)) {
            SetLastError(error);
            return FALSE;
        }
        std::lock_guard lock(mutex_);
        std::size_t count = std::min<std::size_t>(size, pending_.size());
        if (count > 0) std::memcpy(out, pending_.data(), count);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(count));
        if (done != nullptr) *done = static_cast<DWORD>(count);
        if (!pending_.empty() && messageRead_) {
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        return TRUE;
    }
    if (size == 0) return TRUE;
    for (;;) {
        ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
        if (got > 0) {
            if (done != nullptr) *done = static_cast<DWORD>(got);
            return TRUE;
        }
        if (got == 0) {
            if (HungUp(fd)) break;
            // The other end only reads: nothing will ever come but its going away.
            if (!wait) {
                SetLastError(ERROR_NO_DATA);
                return FALSE;
            }
            if (DWORD error = Await(fd, 0)) {
                SetLastError(error);
                return FALSE;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        if (!wait) {
            SetLastError(ERROR_NO_DATA);
            return FALSE;
        }
        if (DWORD error = Await(fd, POLLIN)) {
            SetLastError(error);
            return FALSE;
        }
    }
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* done) {
    int fd;
    bool wait;
    if (!BeginTransfer(mayWrite_, done, fd, wait)) return FALSE;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t sent = 0;
    // Not a do-while: a retry after waiting for room must send again even for an empty message.
    for (;;) {
        ssize_t n = ::send(fd, in + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            if (messageType_ || sent >= size) break;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!wait) break;  // non-blocking and full: what fitted is written
            // The host died while the pipe was full, or the wait was cancelled.
            if (DWORD error = Await(fd, POLLOUT)) {
                SetLastError(error);
                return FALSE;
            }
            continue;
        }
        if (errno == EMSGSIZE && messageType_) {
            if (RoomForMessage(fd, size)) continue;
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);  // beyond what the system lets one socket hold
            return FALSE;
        }
        SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (done != nullptr) *done = static_cast<DWORD>(sent);
    return TRUE;
}

BOOL PipeEnd::Peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left) {
    if (read != nullptr) *read = 0;
    if (total != nullptr) *total = 0;
    if (left != nullptr) *left = 0;
    if (DWORD error = NotConnected()) {
        SetLastError(error);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    int fd = fd_.Get();
    std::size_t queued = Queued(fd);
    std::size_t available = pending_.size() + queued;
    if (available == 0) {
        if (HungUp(fd)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        return TRUE;
    }
    if (total != nullptr) *total = static_cast<DWORD>(available);
    if (left != nullptr && messageType_) {
        ssize_t next = pending_.empty() ? ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) : 0;
        *left = static_cast<DWORD>(pending_.empty() ? std::max<ssize_t>(next, 0)
                                                    : static_cast<ssize_t>(pending_.size()));
    }
    if (buffer != nullptr && size > 0) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t count = std::min<std::size_t>(size, pending_.size());
        if (count > 0) std::memcpy(out, pending_.data(), count);
        if (count < size && queued > 0) {
            ssize_t got = ::recv(fd, out + count, size - count, MSG_PEEK | MSG_DONTWAIT);
            if (got > 0) count += static_cast<std::size_t>(got);
        }
        if (read != nullptr) *read = static_cast<DWORD>(count);
    }
    return TRUE;
}

BOOL PipeEnd::SetMode(DWORD mode) {
    if ((mode & PIPE_READMODE_MESSAGE) && !messageType_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    messageRead_ = (mode & PIPE_READMODE_MESSAGE) != 0;
    noWait_ = (mode & PIPE_NOWAIT) != 0;
    return TRUE;
}

// The pipe end behind a handle; null with ERROR_INVALID_HANDLE set when the handle is no pipe.
std::shared_ptr<PipeEnd> PipeOf(HANDLE handle) {
    auto object = HandleTable::Instance().Get(handle);
    if (!object || (object->Type() != HandleType::PipeServer && object->Type() != HandleType::PipeClient)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<PipeEnd>(object);
}

std::shared_ptr<PipeEnd> ServerOf(HANDLE handle) {
    auto pipe = PipeOf(handle);
    if (!pipe) return nullptr;
    if (!pipe->Server()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return pipe;
}

HANDLE OpenPipeClient(const std::string& name, DWORD access) {
    syshost::MessageWriter request(syshost::Request::OpenPipe);
    request.PutU32(access).PutString(name);
    HostReply reply;
    if (!CallHostGranted(request, reply)) return INVALID_HANDLE_VALUE;
    DWORD pipeMode = reply.Fields().GetU32();
    DWORD serverPid = reply.Fields().GetU32();
    std::uint32_t serverUid = reply.Fields().GetU32();
    UniqueFd fd = reply.TakeFd();
    if (!reply.Fields().Ok() || !fd) {
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    bool mayRead = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool mayWrite = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    // A client starts in byte read mode and blocking, whatever the server chose for itself.
    auto end =
        std::make_shared<PipeEnd>(std::move(fd), false, pipeMode & PIPE_TYPE_MESSAGE, mayRead, mayWrite);
    end->SetServer(serverPid, serverUid);
    HANDLE handle = HandleTable::Instance().Add(end);
    if (handle == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// The object behind a handle for a read or write without overlapped I/O; null with the error set.
std::shared_ptr<HandleObject> SynchronousIoObject(HANDLE file, LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto object = HandleTable::Instance().Get(file);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace
}  // namespace platform::client

using namespace platform::client;
using platform::UniqueFd;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES attributes) {
    std::string pipeName = PipeName(name);
    if (pipeName.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((pipeMode & PIPE_READMODE_MESSAGE) && !(pipeMode & PIPE_TYPE_MESSAGE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    // An access list that names one user admits that user as a client besides the creator.
    std::uint32_t admitted = 0;
    const bool oneUser = AdmittedUserOf(attributes, admitted);
    const syshost::AccessScope scope = oneUser ? syshost::AccessScope::CreatorAndUser : ScopeOf(attributes);
    syshost::MessageWriter request(syshost::Request::CreatePipe);
    request.PutU32(value).PutU32(openMode).PutU32(pipeMode).PutU32(maxInstances).PutU32(outBufferSize);
    request.PutU32(inBufferSize).PutU32(defaultTimeOut).PutU32(static_cast<std::uint32_t>(scope));
    request.PutString(pipeName);
    if (oneUser) request.PutU32(admitted);
    HostReply reply;
    if (!CallHostGranted(request, reply)) {
        HandleTable::Instance().Unreserve(value);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t table = 0, slot = 0;
    std::uint64_t id = 0;
    bool slotOk = AcceptSlot(reply, table, slot, id);
    UniqueFd fd = reply.TakeFd();
    if (!slotOk || !fd) {
        HandleTable::Instance().Unreserve(value);
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    auto end = std::make_shared<PipeEnd>(std::move(fd), true, pipeMode, (openMode & PIPE_ACCESS_INBOUND) != 0,
                                         (openMode & PIPE_ACCESS_OUTBOUND) != 0);
    end->SetSlot(SlotAt(table, slot));
    end->SetServer(GetCurrentProcessId(), static_cast<std::uint32_t>(::geteuid()));
    HandleTable::Instance().Bind(value, end);
    SetLastError(ERROR_SUCCESS);
    return ULongToHandle(value);
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto end = ServerOf(pipe);
    if (!end) return FALSE;
    auto& word = end->Slot()->word;
    // A client that connects once this call has the instance listening is this call's client,
    // however soon it comes: only an instance connected before the call answers ERROR_PIPE_CONNECTED.
    bool listenedHere = false;
    if (word.load() == syshost::kPipeDisconnected) {
        syshost::MessageWriter request(syshost::Request::ListenPipe);
        request.PutU32(HandleTable::ValueOf(pipe));
        HostReply reply;
        if (!CallHostGranted(request, reply)) return FALSE;
        listenedHere = true;
    }
    DWORD peekTotal = 0;
    if (!listenedHere && word.load() == syshost::kPipeConnected) {
        // Connected before this call: still there, or already gone again.
        if (!end->Peek(nullptr, 0, nullptr, &peekTotal, nullptr) && GetLastError() == ERROR_BROKEN_PIPE) {
            SetLastError(ERROR_NO_DATA);
        } else {
            SetLastError(ERROR_PIPE_CONNECTED);
        }
        return FALSE;
    }
    syshost::WakePacer& pacer = syshost::WakePacer::OfThisThread();
    // The instance is in a table of the server's own user, which this process may write.
    syshost::WakeCount& slotWakes = syshost::WakesOf(*end->Slot()).wakes;
    auto& wakes = slotWakes.count;
    for (;;) {
        const std::uint32_t wakesSeen = wakes.load();  // before the state: a change after it counts itself
        std::uint32_t state = word.load();
        if (end->Slot()->kind.load() != static_cast<std::uint32_t>(syshost::SlotKind::PipeInstance)) {
            // The instance was closed under this wait.
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        if (state == syshost::kPipeConnected) return TRUE;
        if (state != syshost::kPipeListening) {
            SetLastError(ERROR_NO_DATA);
            return FALSE;
        }
        if (end->NonBlocking()) {
            SetLastError(ERROR_PIPE_LISTENING);
            return FALSE;
        }
        if (HostLost(end->Generation())) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The word of the host's end beside the instance's: it is this process's own, and changes when
        // the host ends or the process lets go of the connection. Without one the wait looks at the
        // host every kHostCheckNs. The instance's word is reachable by other processes: a sleep on it
        // is a slice at most, and wakes that change nothing are paced.
        std::atomic<std::uint32_t>* const hostEnd =
            syshost::FutexWaitvWorks() ? HostEndWord(end->Generation()) : nullptr;
        const std::int64_t now = syshost::MonotonicNowNs();
        if (hostEnd == nullptr) {
            // On the instance's wake count (its changes wake that, not the word), counted there.
            slotWakes.sleepers.fetch_add(1);
            if (word.load() == state) syshost::FutexWait(&wakes, wakesSeen, now + kHostCheckNs);
            slotWakes.sleepers.fetch_sub(1);
            continue;
        }
        std::atomic<std::uint32_t>* words[] = {&word, hostEnd};
        std::atomic<std::uint32_t>* counts[] = {&wakes, hostEnd};
        const std::uint32_t seen[] = {state, hostEnd->load()};
        const std::uint32_t countsSeen[] = {wakesSeen, seen[1]};
        if (HostGeneration() != end->Generation()) continue;  // the next look finds the host gone
        std::atomic<std::uint32_t>* sleepers[] = {&slotWakes.sleepers, nullptr};
        const syshost::WatchedWords watched{words, seen, counts, countsSeen, 2, 1u << 1, 1u << 1, sleepers};
        pacer.After(pacer.Sleep(watched, syshost::WakePacer::Slice(now, syshost::kNoDeadline)), watched);
    }
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto end = ServerOf(pipe);
    if (!end) return FALSE;
    syshost::MessageWriter request(syshost::Request::DisconnectPipe);
    request.PutU32(HandleTable::ValueOf(pipe));
    HostReply reply;
    if (!CallHostGranted(request, reply)) return FALSE;
    UniqueFd fd = reply.TakeFd();
    if (!fd) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    end->Replace(std::move(fd));
    return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut) {
    std::string pipeName = PipeName(name);
    if (pipeName.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    syshost::MessageWriter request(syshost::Request::WaitPipe);
    request.PutU32(timeOut).PutString(pipeName);
    HostReply reply;
    if (!CallHostGranted(request, reply, true)) return FALSE;
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage) {
    auto end = PipeOf(pipe);
    if (!end) return FALSE;
    return end->Peek(buffer, bufferSize, bytesRead, totalBytesAvail, bytesLeftThisMessage);
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                             LPDWORD collectDataTimeout) {
    (void)maxCollectionCount, (void)collectDataTimeout;
    auto end = PipeOf(pipe);
    if (!end) return FALSE;
    return mode == nullptr ? TRUE : end->SetMode(*mode);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)shareMode, (void)attributes, (void)templateFile;
    std::string pipeName = PipeName(fileName);
    if (!pipeName.empty()) {
        if (creationDisposition != OPEN_EXISTING && creationDisposition != OPEN_ALWAYS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return OpenPipeClient(pipeName, desiredAccess);
    }
    // "\\.\name" and "\\?\name": a device of the host's I/O manager.
    if (fileName != nullptr && (std::strncmp(fileName, R"(\\.\)", 4) == 0 ||
                                std::strncmp(fileName, R"(\\?\)", 4) == 0))
        return OpenDevice(fileName + 4, desiredAccess, flagsAndAttributes);
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (auto device = HandleTable::Instance().Get(file); device && device->Type() == HandleType::Device)
        return DeviceRead(file, buffer, bytesToRead, bytesRead, overlapped);
    auto object = SynchronousIoObject(file, overlapped);
    return object ? object->Read(buffer, bytesToRead, bytesRead) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    if (auto device = HandleTable::Instance().Get(file); device && device->Type() == HandleType::Device)
        return DeviceWrite(file, buffer, bytesToWrite, bytesWritten, overlapped);
    auto object = SynchronousIoObject(file, overlapped);
    return object ? object->Write(buffer, bytesToWrite, bytesWritten) : FALSE;
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) {
    auto end = PipeOf(pipe);
    if (!end || serverProcessId == nullptr) {
        if (end) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *serverProcessId = end->ServerPid();
    return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) {
    auto end = ServerOf(pipe);
    if (!end) return FALSE;
    if (clientProcessId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    syshost::MessageWriter request(syshost::Request::PipeClient);
    request.PutU32(HandleTable::ValueOf(pipe));
    HostReply reply;
    if (!CallHostGranted(request, reply)) return FALSE;
    const std::uint32_t pid = reply.Fields().GetU32();
    if (!reply.Fields().Ok()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *clientProcessId = pid;
    return TRUE;
}

BOOL platform::WaitForPipeData(HANDLE pipe, DWORD timeoutMs) {
    auto end = PipeOf(pipe);
    if (!end) return FALSE;
    switch (end->AwaitData(timeoutMs)) {
        case FdWait::Ready:
            return TRUE;
        case FdWait::Cancelled:
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        default:
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
    }
}

bool platform::client::IsPipeHandle(HANDLE handle) {
    auto object = HandleTable::Instance().Get(handle);
    return object && (object->Type() == HandleType::PipeServer || object->Type() == HandleType::PipeClient);
}

BOOL platform::client::CancelPipeWaits(HANDLE pipe) {
    auto end = PipeOf(pipe);
    if (!end) return FALSE;
    if (end->CancelWaits(false) > 0) return TRUE;
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

int platform::DuplicatePipeWaitDescriptor(HANDLE pipe) {
    auto end = PipeOf(pipe);
    if (!end) return -1;
    const int fd = end->DuplicateForWait();
    if (fd < 0) SetLastError(ERROR_INVALID_FUNCTION);
    return fd;
}

BOOL platform::GetNamedPipeServerUserId(HANDLE pipe, std::uint32_t& userId) {
    auto end = PipeOf(pipe);
    if (!end) return FALSE;
    userId = end->ServerUid();
    return TRUE;
}

std::string platform::UserPipeName(std::uint32_t userId, const std::string& name) {
    return std::string(kPipePrefix) + "user\\" + std::to_string(userId) + "\\" + name;
}
