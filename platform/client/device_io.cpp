// Device I/O over device channels: each thread has a channel of its own for its calls (a call is one
// send and one receive, straight into the caller's buffer), and the process one channel on which the
// host delivers the completions of overlapped calls that the driver held, read by one thread that
// fills the caller's OVERLAPPED, buffer and event.
#include "platform/client/device_io.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/device_file.h"
#include "platform/client/device_protocol.h"
#include "platform/client/futex.h"
#include "platform/client/handle_table.h"
#include "platform/client/synch.h"
#include "platform/client/syshost_connection.h"
#include "platform/client/thread_channel.h"

namespace platform::client {
namespace {

using syshost::DeviceOp;
using syshost::DeviceReplyHeader;
using syshost::DeviceRequestHeader;

// Asked for in both directions on both ends, before the host gets its end. A message on such a
// socket is sent whole or not at all, so the send buffer has to hold a complete request. The
// kernel may grant less than is asked for.
constexpr int kSocketBuffer = 512 * 1024;
constexpr DWORD kErrorInvalidUserBuffer = 1784;

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(CurrentTid()); }

// Hands one end of a new socket pair to the host as a device channel; the other end is ours.
UniqueFd OpenChannel(syshost::DeviceChannelKind kind) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return {};
    }
    UniqueFd mine(pair[0]);
    // Closes when this function returns, so that only the host holds that end and its going away
    // shows here as the end of the stream.
    UniqueFd theirs(pair[1]);
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    syshost::MessageWriter request(syshost::Request::OpenDeviceChannel);
    request.PutU32(static_cast<std::uint32_t>(kind));
    HostReply reply;
    if (!CallHost(request, reply, {theirs.Get()})) return {};
    if (reply.error != ERROR_SUCCESS) {
        SetLastError(reply.error);
        return {};
    }
    return mine;
}

thread_local ThreadChannel t_channel;

int CallChannel() {
    return UseThreadChannel(t_channel, [] { return OpenChannel(syshost::DeviceChannelKind::Calls); });
}

struct Buffer {
    const void* data = nullptr;
    std::size_t size = 0;
};

// One request and its answer on the thread's channel. The answer's data lands in `out`.
bool Exchange(DeviceRequestHeader& header, Buffer input, Buffer outContents, void* out, std::size_t outSize,
              DeviceReplyHeader& reply, std::size_t& dataLength) {
    int fd = CallChannel();
    if (fd < 0) return false;
    // The socket keeps message boundaries, so the three parts go out as one message. One recvmsg
    // then takes the whole answer, its header into `reply` and the rest straight into `out`. Empty
    // parts add nothing.
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<void*>(input.data), input.size},
                      {const_cast<void*>(outContents.data), outContents.size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    if (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0) {
        t_channel.fd.Reset();
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    iovec answer[2] = {{&reply, sizeof reply}, {out, outSize}};
    msghdr received{};
    received.msg_iov = answer;
    received.msg_iovlen = out != nullptr && outSize > 0 ? 2 : 1;
    ssize_t got;
    // The request is already sent, so an interrupted wait is taken up again; its answer would
    // otherwise stay behind in the channel.
    do {
        got = ::recvmsg(fd, &received, 0);
    } while (got < 0 && errno == EINTR);
    // An error, the end of the stream, an answer shorter than its header and one larger than the
    // room given all fail the call. The channel is dropped with it, since an answer that came late
    // would be taken for that of the next call.
    if (got < static_cast<ssize_t>(sizeof reply) || (received.msg_flags & MSG_TRUNC)) {
        t_channel.fd.Reset();
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    dataLength = static_cast<std::size_t>(got) - sizeof reply;
    return true;
}

// The process's completions of overlapped calls.
class Completions {
public:
    static Completions& Instance() {
        static Completions* completions = new Completions();  // its thread may outlive static objects
        return *completions;
    }

    // What the reader thread needs to finish a call after Call has returned. It holds plain
    // pointers, so the caller must keep the OVERLAPPED and the output buffer alive until the
    // completion. `file` serves only to find the call again in CookieOf.
    struct Op {
        OVERLAPPED* overlapped = nullptr;
        void* out = nullptr;
        std::size_t outSize = 0;
        HANDLE file = nullptr;
    };

    bool Ensure() {
        std::lock_guard lock(mutex_);
        pid_t pid = CurrentPid();
        // The common case, same process and the root named in the environment, costs no allocation.
        const char* env = std::getenv("KAVIRA_ROOT");
        if (fd_ && pid_ == pid && env != nullptr && root_ == env) return true;
        std::string root = RootFolder().string();
        if (fd_ && root_ == root && pid_ == pid) return true;
        if (fd_ && pid_ != pid) {
            // A forked child: the parent's reader thread does not exist here; its record is dropped
            // unused and the socket stays the parent's.
            fd_.Release();
            // The copied std::thread still counts as joinable, and assigning to it or destroying
            // it would end the program. An empty one is therefore built over it without running
            // the destructor.
            new (&reader_) std::thread();
        } else if (fd_) {
            ::shutdown(fd_.Get(), SHUT_RDWR);
            if (reader_.joinable()) reader_.join();
            fd_.Reset();
        }
        UniqueFd fd = OpenChannel(syshost::DeviceChannelKind::Completions);
        if (!fd) return false;
        fd_ = std::move(fd);
        root_ = root;
        pid_ = pid;
        reader_ = std::thread([this, fd = fd_.Get()] { Read(fd); });
        return true;
    }

    void Register(std::uint64_t cookie, const Op& op) {
        std::lock_guard lock(mutex_);
        ops_[cookie] = op;
    }
    void Unregister(std::uint64_t cookie) {
        std::lock_guard lock(mutex_);
        ops_.erase(cookie);
    }
    // The calls are keyed by cookie, so this searches through them. 0 can stand for "no such call
    // outstanding" because g_nextCookie starts at 1.
    std::uint64_t CookieOf(HANDLE file, const OVERLAPPED* overlapped) {
        std::lock_guard lock(mutex_);
        for (auto& [cookie, op] : ops_)
            if (op.file == file && op.overlapped == overlapped) return cookie;
        return 0;
    }

    // Bumped at every completion; threads that wait for an OVERLAPPED without an event sleep on it and
    // count themselves, so that a completion nobody waits for this way costs no wake call.
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> generationWaiters{0};

private:
    // Stores the byte count before the status. The release store pairs with the acquire load in
    // GetOverlappedResult, so a thread that sees a final status there also sees the count and the
    // data already copied into its buffer.
    void Finish(const Op& op, NTSTATUS status, std::uint64_t information) {
        op.overlapped->InternalHigh = information;
        std::atomic_ref<ULONG_PTR>(op.overlapped->Internal)
            .store(static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status)), std::memory_order_release);
        if (op.overlapped->hEvent != nullptr) SetEvent(op.overlapped->hEvent);
        generation.fetch_add(1);
        if (generationWaiters.load() != 0) syshost::FutexWakeAll(&generation);
    }

    void Read(int fd) {
        std::vector<std::uint8_t> buffer(sizeof(DeviceReplyHeader) + syshost::kMaxDeviceData);
        for (;;) {
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < static_cast<ssize_t>(sizeof(DeviceReplyHeader))) break;
            DeviceReplyHeader reply;
            std::memcpy(&reply, buffer.data(), sizeof reply);
            Op op;
            {
                std::lock_guard lock(mutex_);
                auto it = ops_.find(reply.cookie);
                if (it == ops_.end()) continue;
                // Copied and erased under the lock, so that a call is finished only once, while
                // the copying and waking below do not hold up Register or CookieOf.
                op = it->second;
                ops_.erase(it);
            }
            // Copies no more than the caller's buffer holds: an answer with 300 bytes for a buffer
            // of 256 copies 256. The count reported to the caller stays the one the host sent.
            std::size_t data = std::min<std::size_t>(static_cast<std::size_t>(got) - sizeof reply, op.outSize);
            if (data > 0 && op.out != nullptr) std::memcpy(op.out, buffer.data() + sizeof reply, data);
            Finish(op, reply.status, reply.information);
        }
        // The host is gone: what it held will never complete.
        std::unordered_map<std::uint64_t, Op> left;
        {
            // Taken over in one step under the lock and finished outside it. Threads waiting on
            // these calls wake to STATUS_CANCELLED, where they would otherwise wait for ever.
            std::lock_guard lock(mutex_);
            if (fd_.Get() == fd) left.swap(ops_);
        }
        for (auto& [cookie, op] : left) Finish(op, STATUS_CANCELLED, 0);
    }

    std::mutex mutex_;
    UniqueFd fd_;
    std::string root_;
    pid_t pid_ = 0;
    std::thread reader_;
    std::unordered_map<std::uint64_t, Op> ops_;
};

std::atomic<std::uint64_t> g_nextCookie{1};

// Null when the handle has no object or one of another kind. The shared pointer keeps the
// DeviceFile alive through a call even if another thread closes the handle meanwhile.
std::shared_ptr<DeviceFile> DeviceOf(HANDLE handle) {
    return std::dynamic_pointer_cast<DeviceFile>(HandleTable::Instance().Get(handle));
}

// `done` is written on failure too: a warning status such as STATUS_BUFFER_OVERFLOW is no success,
// yet its byte count reaches the caller. The last error is set either way.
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

// Carries out one read, write or control call. The request and its first answer use the calling
// thread's channel. If that answer is final, this thread fills the OVERLAPPED and returns the
// result. If an overlapped call is still pending, the registered entry stays behind, and the
// reader thread in Completions fills the OVERLAPPED later.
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
    // The two halves form one 64-bit file position: Offset 0x10 with OffsetHigh 1 gives
    // 0x100000010.
    if (overlapped != nullptr) header.offset = overlapped->Offset | (std::uint64_t{overlapped->OffsetHigh} << 32);
    Buffer outContents;
    if (sendOutput && outputSize > 0) {
        header.flags |= syshost::kDeviceWithOutput;
        outContents = {output, outputSize};
    }
    // An OVERLAPPED alone does not make the call asynchronous. Without overlapped_ its position is
    // still used and its fields are still filled, but from the direct answer and with nothing
    // registered.
    bool async = overlapped != nullptr && overlapped_;
    Completions& completions = Completions::Instance();
    if (async) {
        if (!completions.Ensure()) return FALSE;
        header.flags |= syshost::kDeviceOverlapped;
        // All that a completion touches is set up before the request goes out. The reader thread
        // may finish the call before Exchange has even returned, and storing STATUS_PENDING or
        // resetting the event after that would wipe the completion out.
        std::atomic_ref<ULONG_PTR>(overlapped->Internal)
            .store(static_cast<ULONG_PTR>(static_cast<std::uint32_t>(STATUS_PENDING)), std::memory_order_release);
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
        completions.Register(header.cookie, {overlapped, output, outputSize, handle});
    }
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    if (!Exchange(header, {input, inputSize}, outContents, output, outputSize, reply, dataLength)) {
        if (async) completions.Unregister(header.cookie);
        return FALSE;
    }
    // From here on the completion belongs to the reader thread. The OVERLAPPED is left alone,
    // because the call may already be finished and the caller may be using the structure again.
    if (async && reply.status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // The call ended with its direct answer, so its entry goes. Left in place, it would let
    // CancelIoEx find a call that is over, and a lost channel would later mark it as cancelled.
    if (async) completions.Unregister(header.cookie);
    if (overlapped != nullptr) {
        overlapped->InternalHigh = reply.information;
        std::atomic_ref<ULONG_PTR>(overlapped->Internal)
            .store(static_cast<ULONG_PTR>(static_cast<std::uint32_t>(reply.status)), std::memory_order_release);
        if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
    }
    return Result(reply.status, reply.information, done);
}

// Tells the host that the handle is gone and waits for the answer, but ignores what it says, as
// there is no one to report a failure to.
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
    // The request carries the handle value, so the value is reserved before the host is asked and
    // bound to an object only once the open has succeeded. Every failure after this point has to
    // give it back, or the slot would stay taken.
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

// The low two bits of a control code name its transfer method. 0x222000 has 0, buffered, and sends
// only the input buffer; 0x222003 has 3, neither, and sends what the output buffer holds as well.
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
    auto status = [overlapped] {
        return static_cast<NTSTATUS>(static_cast<std::uint32_t>(
            std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire)));
    };
    // The status decides, not the event: a wake-up only leads to another look at it. A call that
    // is already finished skips the loop and returns its result without waiting.
    while (status() == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
            continue;
        }
        auto& completions = Completions::Instance();
        // The order matters: count in, note the generation, then look at the status again. A
        // completion that comes before the look is seen in the status. One that comes after it
        // changes the generation, so the futex wait returns at once, or finds the count raised and
        // wakes this thread.
        completions.generationWaiters.fetch_add(1);
        std::uint32_t seen = completions.generation.load();
        if (status() == STATUS_PENDING) syshost::FutexWait(&completions.generation, seen, syshost::kNoDeadline);
        completions.generationWaiters.fetch_sub(1);
    }
    return Result(status(), overlapped->InternalHigh, bytesTransferred);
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
    // The offset field carries the cookie of the call to cancel, while header.cookie belongs to
    // this request itself. The cancelled call keeps its entry in Completions, so its own
    // completion still fills the OVERLAPPED.
    header.offset = cookie;
    DeviceReplyHeader reply;
    std::size_t dataLength = 0;
    if (!Exchange(header, {}, {}, nullptr, 0, reply, dataLength)) return FALSE;
    return Result(reply.status, 0, nullptr);
}
}  // namespace

BOOL CancelIo(HANDLE file) { return SendCancel(file, false, 0); }

// Without an OVERLAPPED the request covers all calls on the handle. With one, only a call still
// registered can be named, so a call that has finished meanwhile gives ERROR_NOT_FOUND and the
// host is not asked.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    if (overlapped == nullptr) return SendCancel(file, true, 0);
    std::uint64_t cookie = Completions::Instance().CookieOf(file, overlapped);
    if (cookie == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return SendCancel(file, false, cookie);
}
