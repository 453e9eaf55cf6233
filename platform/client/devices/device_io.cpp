// Device I/O over device channels: each thread has a channel of its own for its calls (a call is one
// send and one receive, straight into the caller's buffer), and the process two on which the host
// delivers the completions of overlapped calls that the driver held. On the first, a thread of this
// process reads them and fills the caller's OVERLAPPED, buffer and event. The second carries the
// completions of calls whose event the host sets itself, right after it has put the completion there:
// the thread that wakes for the event takes the completion before its wait returns, so the buffer is
// filled before anyone here can see the event set, and no thread stands between the host and the
// waiter. What nobody takes within a short grace time the reading thread takes.
#include "platform/client/devices/device_io.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/look_record.h"
#include "platform/base/root.h"
#include "platform/client/devices/device_completions.h"
#include "platform/client/devices/device_file.h"
#include "platform/client/devices/device_protocol.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/devices/thread_channel.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/synch.h"

namespace platform::client {
namespace {

using syshost::DeviceOp;
using syshost::DeviceReplyHeader;
using syshost::DeviceRequestHeader;

constexpr int kSocketBuffer = 512 * 1024;
// How long a call looks for its answer before it sleeps.
constexpr auto kAnswerLook = std::chrono::microseconds(50);
constexpr DWORD kErrorInvalidUserBuffer = 1784;

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(CurrentTid()); }

// Hands one end of each of `count` new socket pairs to the host as a device channel (the completion
// channels go together); the other ends are ours. Empty when it failed.
std::vector<UniqueFd> OpenChannels(syshost::DeviceChannelKind kind, int count) {
    std::vector<UniqueFd> mine, theirs;
    std::vector<int> handed;
    for (int i = 0; i < count; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return {};
        }
        for (int fd : pair) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        }
        mine.emplace_back(pair[0]);
        theirs.emplace_back(pair[1]);
        handed.push_back(pair[1]);
    }
    syshost::MessageWriter request(syshost::Request::OpenDeviceChannel);
    request.PutU32(static_cast<std::uint32_t>(kind));
    HostReply reply;
    if (!CallHost(request, reply, handed)) return {};
    if (reply.error != ERROR_SUCCESS) {
        SetLastError(reply.error);
        return {};
    }
    return mine;
}

UniqueFd OpenChannel(syshost::DeviceChannelKind kind) {
    auto fds = OpenChannels(kind, 1);
    return fds.empty() ? UniqueFd() : std::move(fds[0]);
}

thread_local bool t_channelGone = false;
// What this thread's recent looks for answers found, per handle, kind of call and code.
thread_local platform::LookRecords<32> t_looks;

// Whether the host's answer to this thread's recent overlapped calls of one kind on one handle told
// their outcome, or only that they pend: where they pended a few times in a row a call no longer waits
// for that word (its outcome comes as its completion, its event set, kDeviceAnswerAsCompletion), and
// now and then one waits again, so that a kind that came to be answered at once is learnt anew. The
// record of a look that rests where it keeps finding nothing, here of an answer worth waiting for.
thread_local platform::LookRecords<16> t_answers;

// The thread's channel record, or, once it went (a static's destructor at exit), `late`: a channel
// of the caller's own for the one call.
ThreadChannel& CallChannelRecord(ThreadChannel& late) {
    if (t_channelGone) return late;
    thread_local ThreadChannel kept(&t_channelGone);
    return kept;
}

int CallChannel(ThreadChannel& channel) {
    return UseThreadChannel(channel, [] { return OpenChannel(syshost::DeviceChannelKind::Calls); });
}

struct Buffer {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Sends a request on the thread's channel; the channel's descriptor, or -1 (the error set).
int Send(ThreadChannel& channel, DeviceRequestHeader& header, Buffer input, Buffer outContents) {
    int fd = CallChannel(channel);
    if (fd < 0) return -1;
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<void*>(input.data), input.size},
                      {const_cast<void*>(outContents.data), outContents.size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    if (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0) {
        channel.fd.Reset();
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return fd;
}

// A request whose answer comes as its completion (kDeviceAnswerAsCompletion): sent, nothing awaited.
bool SendOnly(DeviceRequestHeader& header, Buffer input, Buffer outContents) {
    ThreadChannel late;
    return Send(CallChannelRecord(late), header, input, outContents) >= 0;
}

// One request and its answer on the thread's channel. The answer's data lands in `out`.
bool Exchange(DeviceRequestHeader& header, Buffer input, Buffer outContents, void* out, std::size_t outSize,
              DeviceReplyHeader& reply, std::size_t& dataLength) {
    ThreadChannel late;
    ThreadChannel& channel = CallChannelRecord(late);
    const int fd = Send(channel, header, input, outContents);
    if (fd < 0) return false;
    iovec answer[2] = {{&reply, sizeof reply}, {out, outSize}};
    msghdr received{};
    received.msg_iov = answer;
    received.msg_iovlen = out != nullptr && outSize > 0 ? 2 : 1;
    // Most answers come within tens of microseconds, far sooner than a sleeping thread is woken (and
    // waking it costs the host a cross-processor interrupt): the answer is looked for a short while,
    // giving the processor up between looks so that a host thread on this processor runs, before the
    // thread sleeps on it. Not where this thread's recent calls of this kind on this handle found
    // nothing in their looks: calls that wait in the driver for something to come, or for a device
    // that takes milliseconds, sleep at once.
    ssize_t got = -1;
    // An overlapped call's answer (often that it is pending) comes at once where the same call made
    // synchronously waits: the two are told apart.
    const std::uint32_t kind =
        header.op | ((header.flags & syshost::kDeviceOverlapped) != 0 ? 0x80000000u : 0);
    const bool came = platform::LookAsLearnt(t_looks.For(header.handle, kind, header.code), kAnswerLook, [&] {
        got = ::recvmsg(fd, &received, MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EINTR);
    });
    if (!came) {
        do {
            got = ::recvmsg(fd, &received, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got < static_cast<ssize_t>(sizeof reply) || (received.msg_flags & MSG_TRUNC)) {
        channel.fd.Reset();
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    dataLength = static_cast<std::size_t>(got) - sizeof reply;
    return true;
}

// The status of an OVERLAPPED's request, which other threads look at while it completes.
NTSTATUS StatusOf(const OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(static_cast<std::uint32_t>(
        std::atomic_ref<ULONG_PTR>(const_cast<OVERLAPPED*>(overlapped)->Internal).load(std::memory_order_acquire)));
}

void SetStatus(OVERLAPPED* overlapped, NTSTATUS status) {
    std::atomic_ref<ULONG_PTR>(overlapped->Internal)
        .store(static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status)), std::memory_order_release);
}

// How long a completion whose event the host set may wait for a waiter to take it before the reading
// thread does: never on the way of a waiter, and short enough that nothing piles up.
constexpr int kDirectGraceMs = 20;

// The process's completions of overlapped calls.
class Completions {
public:
    static Completions& Instance() {
        static Completions* completions = [] {
            auto* made = new Completions();  // its thread may outlive static objects
            // A thread of the parent may hold a lock at the fork; in the child nobody ever frees it.
            ::pthread_atfork(nullptr, nullptr, [] {
                Completions& child = Instance();
                new (&child.ensureMutex_) std::mutex();
                new (&child.drainMutex_) std::mutex();
                new (&child.mutex_) std::mutex();
            });
            return made;
        }();
        return *completions;
    }

    struct Op {
        OVERLAPPED* overlapped = nullptr;
        void* out = nullptr;
        std::size_t outSize = 0;
        HANDLE file = nullptr;
        bool hostSetsEvent = false;  // its completion comes on the second channel, its event set already
        std::uint32_t channel = 0;   // the channels it was sent with
        const void* eventSlot = nullptr;  // the shared state of the event the host sets
    };

    bool Ensure() {
        std::lock_guard ensure(ensureMutex_);
        pid_t pid = CurrentPid();
        if (fd_ && owner_.load() == pid && IsCurrentRoot(root_)) return true;
        std::string root = RootFolder().string();
        if (fd_ && owner_.load() != pid) {
            // A forked child: the parent's reader thread does not exist here; its record is dropped
            // unused and the sockets stay the parent's.
            fd_.Release();
            std::lock_guard drain(drainMutex_);
            directFd_.Release();
            new (&reader_) std::thread();
        } else if (fd_) {
            // Another root: the old host's channels end; their reader cancels what they still held.
            ::shutdown(fd_.Get(), SHUT_RDWR);
            if (reader_.joinable()) reader_.join();
            fd_.Reset();
            std::lock_guard drain(drainMutex_);
            directFd_.Reset();
        }
        auto fds = OpenChannels(syshost::DeviceChannelKind::Completions, 2);
        if (fds.size() != 2) return false;
        fd_ = std::move(fds[0]);
        {
            std::lock_guard drain(drainMutex_);
            directFd_ = std::move(fds[1]);
        }
        root_ = root;
        owner_.store(pid);
        const std::uint32_t channel = ++channel_;
        current_.store(channel);
        reader_ = std::thread([this, fd = fd_.Get(), direct = directFd_.Get(), channel] { Read(fd, direct, channel); });
        return true;
    }

    std::uint32_t CurrentChannel() const { return current_.load(); }

    void Register(std::uint64_t cookie, const Op& op) {
        std::lock_guard lock(mutex_);
        ops_[cookie] = op;
        if (op.hostSetsEvent) {
            ++directEvents_[op.eventSlot];
            g_directCompletionsOutstanding.fetch_add(1);
        }
    }
    // Whether a call whose completion comes on the second channel, not yet settled, has that event.
    bool HoldsDirectFor(const void* eventSlot) {
        if (eventSlot == nullptr) return false;
        std::lock_guard lock(mutex_);
        return directEvents_.count(eventSlot) != 0;
    }
    void Unregister(std::uint64_t cookie) {
        if (auto op = Take(cookie)) Settle(*op);
    }
    std::uint64_t CookieOf(HANDLE file, const OVERLAPPED* overlapped) {
        std::lock_guard lock(mutex_);
        for (auto& [cookie, op] : ops_)
            if (op.file == file && op.overlapped == overlapped) return cookie;
        return 0;
    }

    // Takes the completions waiting on the second channel (their events are set already); `all`: also
    // what no call of ours waits for any more (the reading thread empties the channel).
    void TakeDirect(bool all = false) {
        // A forked child holds its parent's channels until it makes its own: what waits there is the
        // parent's. It looks before the lock, which a thread of the parent may have held at the fork.
        if (owner_.load() != CurrentPid()) return;
        std::lock_guard drain(drainMutex_);
        const int fd = directFd_.Get();
        if (fd < 0) return;
        if (drainBuffer_.empty()) drainBuffer_.resize(sizeof(DeviceReplyHeader) + syshost::kMaxDeviceData);
        // Nothing can wait there for a call of ours when none is outstanding: no call to find that out.
        while (all || g_directCompletionsOutstanding.load() != 0) {
            ssize_t got = ::recv(fd, drainBuffer_.data(), drainBuffer_.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The host has gone: nothing of what it held here will come.
                CancelAll(current_.load(), true);
                return;
            }
            if (got < static_cast<ssize_t>(sizeof(DeviceReplyHeader))) return;
            Deliver(drainBuffer_.data(), static_cast<std::size_t>(got), true);
        }
    }

    // Bumped at every completion; threads that wait for an OVERLAPPED without an event sleep on it and
    // count themselves, so that a completion nobody waits for this way costs no wake call.
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> generationWaiters{0};

private:
    // Takes the call out of the held ones. A call whose completion comes on the second channel stays
    // counted until Settled, after its status is written: a waiter that finds none outstanding skips
    // the channel and reads the status, which must be final by then.
    std::optional<Op> Take(std::uint64_t cookie) {
        std::lock_guard lock(mutex_);
        auto it = ops_.find(cookie);
        if (it == ops_.end()) return std::nullopt;
        Op op = it->second;
        ops_.erase(it);
        return op;
    }
    void Settle(const Op& op) {
        if (!op.hostSetsEvent) return;
        {
            std::lock_guard lock(mutex_);
            auto it = directEvents_.find(op.eventSlot);
            if (it != directEvents_.end() && --it->second == 0) directEvents_.erase(it);
        }
        g_directCompletionsOutstanding.fetch_sub(1);
    }

    void Finish(const Op& op, NTSTATUS status, std::uint64_t information, bool eventSet) {
        op.overlapped->InternalHigh = information;
        SetStatus(op.overlapped, status);
        if (!eventSet && op.overlapped->hEvent != nullptr) SetEvent(op.overlapped->hEvent);
        generation.fetch_add(1);
        if (generationWaiters.load() != 0) syshost::FutexWakeAll(&generation);
    }

    // One completion as it came from the host; `eventSet`: it came on the second channel.
    void Deliver(const std::uint8_t* message, std::size_t size, bool eventSet) {
        DeviceReplyHeader reply;
        std::memcpy(&reply, message, sizeof reply);
        std::optional<Op> op = Take(reply.cookie);
        if (!op) return;
        std::size_t data = std::min<std::size_t>(size - sizeof reply, op->outSize);
        if (data > 0 && op->out != nullptr) std::memcpy(op->out, message + sizeof reply, data);
        // A call that asked for its event to be set but came on the first channel (the host would not
        // set it) is signalled here.
        Finish(*op, reply.status, reply.information, eventSet);
        Settle(*op);
    }

    // Every call still held on those channels ends cancelled; their events are set here.
    void CancelAll(std::uint32_t channel, bool onlyDirect) {
        std::vector<Op> left;
        {
            std::lock_guard lock(mutex_);
            for (auto it = ops_.begin(); it != ops_.end();) {
                if (it->second.channel == channel && (!onlyDirect || it->second.hostSetsEvent)) {
                    left.push_back(it->second);
                    it = ops_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Op& op : left) {
            Finish(op, STATUS_CANCELLED, 0, false);
            Settle(op);
        }
    }

    void Read(int fd, int direct, std::uint32_t channel) {
        std::vector<std::uint8_t> buffer(sizeof(DeviceReplyHeader) + syshost::kMaxDeviceData);
        UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = fd;
        bool polled = poller && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &watch) == 0;
        // The second channel is looked at once, then again only after its grace time has passed.
        epoll_event once{};
        once.events = EPOLLIN | EPOLLONESHOT;
        once.data.fd = direct;
        bool directPolled = polled && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, direct, &once) == 0;
        std::int64_t takeDirectAt = -1;  // ms on the monotonic clock; -1: nothing seen
        bool hostGone = false;
        while (!polled) {
            // No descriptor for watching both: the first channel only, the second is left to the waiters.
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < static_cast<ssize_t>(sizeof(DeviceReplyHeader))) break;
            Deliver(buffer.data(), static_cast<std::size_t>(got), false);
        }
        while (polled && !hostGone) {
            int timeout = -1;
            if (takeDirectAt >= 0)
                timeout = static_cast<int>(std::max<std::int64_t>(0, takeDirectAt - syshost::MonotonicNowNs() / 1'000'000));
            epoll_event events[2];
            int n = ::epoll_wait(poller.Get(), events, 2, timeout);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == direct) {
                    takeDirectAt = syshost::MonotonicNowNs() / 1'000'000 + kDirectGraceMs;
                    continue;
                }
                for (;;) {
                    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (got < static_cast<ssize_t>(sizeof(DeviceReplyHeader))) {
                        hostGone = true;
                        break;
                    }
                    Deliver(buffer.data(), static_cast<std::size_t>(got), false);
                }
            }
            if (takeDirectAt >= 0 && syshost::MonotonicNowNs() / 1'000'000 >= takeDirectAt) {
                takeDirectAt = -1;
                TakeDirect(true);
                if (directPolled) ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, direct, &once);
            }
        }
        // The host is gone: what came before it went is taken, what it held will never complete.
        TakeDirect(true);
        CancelAll(channel, false);
    }

    std::mutex ensureMutex_;  // the channels: made, replaced
    std::mutex drainMutex_;   // reading the second channel
    std::mutex mutex_;        // the calls held
    UniqueFd fd_;
    UniqueFd directFd_;
    std::vector<std::uint8_t> drainBuffer_;
    std::string root_;
    std::thread reader_;
    std::uint32_t channel_ = 0;
    std::atomic<std::uint32_t> current_{0};
    std::atomic<pid_t> owner_{0};  // the process the channels belong to (read without the locks)
    std::unordered_map<std::uint64_t, Op> ops_;
    // Events of the calls counted in g_directCompletionsOutstanding, with how many each: a call stays
    // here until settled, so that a waiter that finds its event here waits for a delivery under way.
    std::unordered_map<const void*, std::uint32_t> directEvents_;
};

// Whether the host may set the OVERLAPPED's event itself: an event of this process that it may change
// and whose table it may write, so the host does nothing on its behalf that it could not do itself.
// `slot`: where its state lies in this process.
std::uint32_t EventForHost(HANDLE event, const void*& slot) {
    if (event == nullptr) return 0;
    SyncDescriptor sync = HandleTable::Instance().Sync(event);
    if (sync.type != HandleType::Event || !sync.mayModify) return 0;
    if ((TableFlags(sync.table) & syshost::kTableReadOnly) != 0) return 0;
    if (sync.table > 0xFFFF || sync.slot == 0 || sync.slot > 0xFFFF) return 0;
    slot = SlotAt(sync.table, sync.slot);
    if (slot == nullptr) return 0;
    return sync.table << 16 | sync.slot;
}

std::atomic<std::uint64_t> g_nextCookie{1};

std::shared_ptr<DeviceFile> DeviceOf(HANDLE handle) {
    return std::dynamic_pointer_cast<DeviceFile>(HandleTable::Instance().Get(handle));
}

BOOL Result(NTSTATUS status, std::uint64_t information, LPDWORD done) {
    if (done != nullptr) *done = static_cast<DWORD>(information);
    if (NT_SUCCESS(status)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(NtStatusToWin32Error(status));
    return FALSE;
}

}  // namespace

BOOL DeviceFile::Call(HANDLE handle, std::uint32_t op, DWORD code, const void* input, DWORD inputSize, void* output,
                      DWORD outputSize, bool sendOutput, LPDWORD done, LPOVERLAPPED overlapped) {
    if (inputSize > syshost::kMaxDeviceData || outputSize > syshost::kMaxDeviceData ||
        (input == nullptr && inputSize > 0) || (output == nullptr && outputSize > 0)) {
        SetLastError(kErrorInvalidUserBuffer);
        return FALSE;
    }
    DeviceRequestHeader header;
    header.op = op;
    header.handle = HandleTable::ValueOf(handle);
    header.cookie = g_nextCookie.fetch_add(1);
    header.thread = ThreadId();
    header.code = code;
    header.inLength = inputSize;
    header.outLength = outputSize;
    if (overlapped != nullptr) header.offset = overlapped->Offset | (std::uint64_t{overlapped->OffsetHigh} << 32);
    Buffer outContents;
    if (sendOutput && outputSize > 0) {
        header.flags |= syshost::kDeviceWithOutput;
        outContents = {output, outputSize};
    }
    bool async = overlapped != nullptr && overlapped_;
    Completions& completions = Completions::Instance();
    platform::LookRecord* answers = nullptr;  // an overlapped call whose event the host sets
    if (async) {
        if (!completions.Ensure()) return FALSE;
        header.flags |= syshost::kDeviceOverlapped;
        SetStatus(overlapped, STATUS_PENDING);
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
        const void* eventSlot = nullptr;
        const std::uint32_t event = EventForHost(overlapped->hEvent, eventSlot);
        if (event != 0) {
            header.flags |= syshost::kDeviceSetsEvent;
            header.reserved = event;
        }
        completions.Register(header.cookie, {overlapped, output, outputSize, handle, event != 0,
                                             completions.CurrentChannel(), event != 0 ? eventSlot : nullptr});
        // A kind of call that pends (a read that waits for the device, an interrupt request sent
        // again): its caller goes on at once and waits for the event anyway.
        if (event != 0) answers = &t_answers.For(header.handle, op, code);
        if (answers != nullptr && !answers->ShouldLook()) {
            header.flags |= syshost::kDeviceAnswerAsCompletion;
            if (!SendOnly(header, {input, inputSize}, outContents)) {
                completions.Unregister(header.cookie);
                return FALSE;
            }
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
    }
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    if (!Exchange(header, {input, inputSize}, outContents, output, outputSize, reply, dataLength)) {
        if (async) completions.Unregister(header.cookie);
        return FALSE;
    }
    if (answers != nullptr) answers->Note(reply.status != STATUS_PENDING);
    if (async && reply.status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (async) completions.Unregister(header.cookie);
    if (overlapped != nullptr) {
        overlapped->InternalHigh = reply.information;
        SetStatus(overlapped, reply.status);
        if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
    }
    return Result(reply.status, reply.information, done);
}

void DeviceFile::Closed(void* handle) {
    DeviceRequestHeader header;
    header.op = static_cast<std::uint32_t>(DeviceOp::Close);
    header.handle = HandleTable::ValueOf(handle);
    header.cookie = g_nextCookie.fetch_add(1);
    header.thread = ThreadId();
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    Exchange(header, {}, {}, nullptr, 0, reply, dataLength);
}

HANDLE OpenDevice(const std::string& name, DWORD desiredAccess, DWORD flags) {
    if (name.empty() || name.size() > 1024) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    DeviceRequestHeader header;
    header.op = static_cast<std::uint32_t>(DeviceOp::Open);
    header.handle = value;
    header.cookie = g_nextCookie.fetch_add(1);
    header.thread = ThreadId();
    header.code = desiredAccess;
    header.inLength = static_cast<std::uint32_t>(name.size());
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    if (!Exchange(header, {name.data(), name.size()}, {}, nullptr, 0, reply, dataLength)) {
        HandleTable::Instance().Unreserve(value);
        return INVALID_HANDLE_VALUE;
    }
    if (!NT_SUCCESS(reply.status)) {
        HandleTable::Instance().Unreserve(value);
        SetLastError(NtStatusToWin32Error(reply.status));
        return INVALID_HANDLE_VALUE;
    }
    bool direct = (reply.information & syshost::kDeviceDirectIo) != 0;
    HandleTable::Instance().Bind(value, std::make_shared<DeviceFile>((flags & FILE_FLAG_OVERLAPPED) != 0, direct));
    SetLastError(ERROR_SUCCESS);
    return ULongToHandle(value);
}

BOOL DeviceRead(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    auto device = DeviceOf(file);
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return device->Call(file, static_cast<std::uint32_t>(DeviceOp::Read), 0, nullptr, 0, buffer, size,
                        device->DirectIo(), done, overlapped);
}

BOOL DeviceWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    auto device = DeviceOf(file);
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return device->Call(file, static_cast<std::uint32_t>(DeviceOp::Write), 0, buffer, size, nullptr, 0, false, done,
                        overlapped);
}

}  // namespace platform::client

using namespace platform::client;

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    auto file = DeviceOf(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Direct and neither methods carry the output buffer's contents to the driver as well.
    bool sendOutput = (code & 3) != 0;
    return file->Call(device, static_cast<std::uint32_t>(DeviceOp::Control), code, inBuffer, inBufferSize, outBuffer,
                      outBufferSize, sendOutput, bytesReturned, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    (void)file;
    // A call whose outcome is in already needs no look at the channel.
    if (StatusOf(overlapped) == STATUS_PENDING) TakeDirectCompletions();
    while (StatusOf(overlapped) == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
            continue;
        }
        auto& completions = Completions::Instance();
        completions.generationWaiters.fetch_add(1);
        std::uint32_t seen = completions.generation.load();
        if (StatusOf(overlapped) == STATUS_PENDING)
            syshost::FutexWait(&completions.generation, seen, syshost::kNoDeadline);
        completions.generationWaiters.fetch_sub(1);
    }
    return Result(StatusOf(overlapped), overlapped->InternalHigh, bytesTransferred);
}

namespace platform::client {

std::atomic<std::uint32_t> g_directCompletionsOutstanding{0};

void TakeDirectCompletionsSlow() { Completions::Instance().TakeDirect(); }

void TakeDirectCompletionsOfSlow(const void* eventSlot) {
    Completions& completions = Completions::Instance();
    if (completions.HoldsDirectFor(eventSlot)) completions.TakeDirect();
}

}  // namespace platform::client

bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    if (StatusOf(overlapped) != STATUS_PENDING) return true;
    TakeDirectCompletions();
    return StatusOf(overlapped) != STATUS_PENDING;
}

namespace {
BOOL SendCancel(HANDLE file, bool all, std::uint64_t cookie) {
    if (!DeviceOf(file)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DeviceRequestHeader header;
    header.op = static_cast<std::uint32_t>(syshost::DeviceOp::Cancel);
    header.handle = HandleTable::ValueOf(file);
    header.cookie = g_nextCookie.fetch_add(1);
    header.thread = ThreadId();
    header.flags = all ? syshost::kDeviceCancelAll : 0;
    header.offset = cookie;
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    if (!Exchange(header, {}, {}, nullptr, 0, reply, dataLength)) return FALSE;
    return Result(reply.status, 0, nullptr);
}
}  // namespace

BOOL CancelIo(HANDLE file) { return SendCancel(file, false, 0); }

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    // A pipe's transfers are synchronous: what is pending on it are the waits of other threads.
    if (overlapped == nullptr && IsPipeHandle(file)) return CancelPipeWaits(file);
    if (overlapped == nullptr) return SendCancel(file, true, 0);
    TakeDirectCompletions();  // one that has completed is no longer found
    std::uint64_t cookie = Completions::Instance().CookieOf(file, overlapped);
    if (cookie == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return SendCancel(file, false, cookie);
}
