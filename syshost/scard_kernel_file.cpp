/*
 * Sends open, control, cancel and close requests to the I/O manager under a handle and cookies
 * that this code numbers itself. Each request carries its own answer object, shared with the I/O
 * manager, which either wakes a waiting caller or runs a callback. Opening, closing, cancelling
 * and plain controls wait for their answer; only the asynchronous control returns without it. The
 * I/O manager is held by reference and must outlive the file, since closing still sends a request.
 */
#include "syshost/scard_kernel_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace syshost {
namespace {

using syshost::DeviceOp;

// Both counters are shared by all files and start at 1. For cookies this leaves 0 free to mean
// that no request is running.
std::atomic<std::uint32_t> g_nextHandle{1};
std::atomic<std::uint64_t> g_nextCookie{1};

// Where the answer of one request lands: the caller waits for it, or it goes on to `done`.
class Answer : public kernel::ReplySink {
public:
    Answer() = default;
    explicit Answer(KernelFile::Done done) : done_callback_(std::move(done)) {}
    void Send(const DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length) override {
        // A callback is set only at construction, so this test needs no lock. The output is cut to
        // the shorter of the bytes sent and the count the header reports: 258 bytes with a count
        // of 2 give 2.
        if (done_callback_) {
            std::vector<std::uint8_t> out(data, data + std::min<std::size_t>(length, header.information));
            done_callback_(header.status, out);
            return;
        }
        std::lock_guard lock(mutex_);
        header_ = header;
        data_.assign(data, data + length);
        done_ = true;
        cv_.notify_all();
    }
    // The driver holds a request as long as it has reason to; whoever needs it to end cancels it.
    NTSTATUS Wait(std::vector<std::uint8_t>& out) {
        std::unique_lock lock(mutex_);
        // The flag covers an answer that came before the wait began, as when the request ends
        // inside Run. The data is moved out, so an answer can be waited for once.
        cv_.wait(lock, [this] { return done_; });
        out = std::move(data_);
        if (header_.information < out.size()) out.resize(header_.information);
        return header_.status;
    }

private:
    KernelFile::Done done_callback_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    DeviceReplyHeader header_{};
    std::vector<std::uint8_t> data_;
};

}  // namespace

std::unique_ptr<KernelFile> KernelFile::Open(kernel::IoManager& io, const kernel::ProcessIdentity& self,
                                             const std::string& path, NTSTATUS& status) {
    std::string name = path;
    // Both prefixes are four characters long, so "\\?\name" and "\\.\name" are both sent as
    // "name". A path without either goes unchanged.
    if (name.rfind("\\\\?\\", 0) == 0 || name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    kernel::DeviceRequest request;
    request.header.op = static_cast<std::uint32_t>(DeviceOp::Open);
    request.header.handle = g_nextHandle.fetch_add(1);
    request.header.cookie = g_nextCookie.fetch_add(1);
    request.header.code = 0xC0000000u;  // read and write
    request.header.inLength = static_cast<std::uint32_t>(name.size());
    request.input.assign(name.begin(), name.end());
    auto answer = std::make_shared<Answer>();
    io.AddProcess(self);  // the host's own files: a process the I/O manager knows
    io.Run(self, request, answer);
    std::vector<std::uint8_t> ignored;
    status = answer->Wait(ignored);
    // No object exists for a failed open, so the destructor closes only handles that were opened.
    if (!NT_SUCCESS(status)) return nullptr;
    return std::unique_ptr<KernelFile>(new KernelFile(io, self, request.header.handle));
}

KernelFile::~KernelFile() {
    kernel::DeviceRequest request;
    request.header.op = static_cast<std::uint32_t>(DeviceOp::Close);
    request.header.handle = handle_;
    request.header.cookie = g_nextCookie.fetch_add(1);
    auto answer = std::make_shared<Answer>();
    io_.Run(self_, request, answer);
    std::vector<std::uint8_t> ignored;
    answer->Wait(ignored);
}

kernel::DeviceRequest KernelFile::ControlRequest(std::uint32_t code, const std::vector<std::uint8_t>& in,
                                                std::uint32_t outRoom) const {
    kernel::DeviceRequest request;
    request.header.op = static_cast<std::uint32_t>(DeviceOp::Control);
    request.header.handle = handle_;
    request.header.cookie = g_nextCookie.fetch_add(1);
    request.header.code = code;
    request.header.inLength = static_cast<std::uint32_t>(in.size());
    request.header.outLength = outRoom;
    request.input = in;
    return request;
}

void KernelFile::ControlAsync(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outRoom,
                              Done done, std::atomic<std::uint64_t>* cookie) {
    kernel::DeviceRequest request = ControlRequest(code, in, outRoom);
    // Stored before Run, because `done` may already run inside it; a later store would put back a
    // cookie the caller has just cleared.
    if (cookie != nullptr) cookie->store(request.header.cookie);
    io_.Run(self_, request, std::make_shared<Answer>(std::move(done)));
}

NTSTATUS KernelFile::Control(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outRoom,
                             std::vector<std::uint8_t>& out, std::atomic<std::uint64_t>* cookie) {
    kernel::DeviceRequest request = ControlRequest(code, in, outRoom);
    if (cookie != nullptr) cookie->store(request.header.cookie);
    auto answer = std::make_shared<Answer>();
    io_.Run(self_, request, answer);
    NTSTATUS status = answer->Wait(out);
    // Back to 0, so that a Cancel arriving after the end does nothing.
    if (cookie != nullptr) cookie->store(0);
    return status;
}

void KernelFile::Cancel(std::uint64_t cookie) {
    if (cookie == 0) return;
    kernel::DeviceRequest request;
    request.header.op = static_cast<std::uint32_t>(DeviceOp::Cancel);
    request.header.handle = handle_;
    // The cancel is a request with a cookie of its own; the one to end travels in the offset
    // field. The wait below is for the cancel's own answer, while the cancelled request still
    // answers through its own object.
    request.header.cookie = g_nextCookie.fetch_add(1);
    request.header.offset = cookie;
    auto answer = std::make_shared<Answer>();
    io_.Run(self_, request, answer);
    std::vector<std::uint8_t> ignored;
    answer->Wait(ignored);
}

}  // namespace syshost
