// Fuzz target for the client side of the system host's replies: a stand-in host on a thread answers every
// message of the client, in order, with the next part of the input (see testing/fuzz/fuzz_input.h) and closes
// the connection when the parts run out. A part's first byte asks for descriptors beside the reply (bit 0: an
// object table of the right size, bit 1: one far too small, bit 2: one of the right size that could shrink
// later, bit 3: the right size, read-only); the rest is the reply. Whatever the host
// answers, the client API returns, and a client that lets go of the host holds nothing of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

platform::UniqueFd MemoryFile(std::size_t size, bool sealed = true, bool readOnly = false) {
    platform::UniqueFd fd(::memfd_create("table", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd && ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) fd.Reset();
    if (fd && sealed && ::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) fd.Reset();
    if (fd && readOnly) {
        std::string path = "/proc/self/fd/" + std::to_string(fd.Get());
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    return fd;
}

// Serves the scripted replies until stopped: every connection gets the next reply for each message.
class StandInHost {
public:
    StandInHost(const std::filesystem::path& root, std::vector<std::string> replies)
        : path_(syshost::SocketPath(root)), replies_(std::move(replies)) {
        std::filesystem::remove(path_);
        listen_ = syshost::ListenSeqpacket(path_);
        FUZZ_CHECK(listen_ && ::pipe(stop_) == 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandInHost() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        std::filesystem::remove(path_);
    }

private:
    void Serve() {
        std::vector<platform::UniqueFd> connections;
        for (;;) {
            std::vector<pollfd> polled{{stop_[0], POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
            for (const auto& c : connections) polled.push_back({c.Get(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 10000) <= 0 || polled[0].revents != 0) return;
            if (polled[1].revents & POLLIN)
                connections.emplace_back(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (std::size_t i = 2; i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                platform::UniqueFd& connection = connections[i - 2];
                syshost::ReceivedMessage message;
                if (syshost::ReceiveMessage(connection.Get(), message) != syshost::ReceiveResult::Ok ||
                    next_ >= replies_.size()) {
                    connection.Reset();
                    continue;
                }
                const std::string& reply = replies_[next_++];
                std::vector<platform::UniqueFd> fds;
                const unsigned flags = reply.empty() ? 0 : static_cast<unsigned char>(reply[0]);
                if (flags & 1) fds.push_back(MemoryFile(syshost::kTableBytes));
                if (flags & 2) fds.push_back(MemoryFile(16));
                if (flags & 4) fds.push_back(MemoryFile(syshost::kTableBytes, false));
                if (flags & 8) fds.push_back(MemoryFile(syshost::kTableBytes, true, true));
                std::vector<int> raw;
                for (const auto& fd : fds)
                    if (fd) raw.push_back(fd.Get());
                const std::vector<std::uint8_t> bytes(reply.begin() + (reply.empty() ? 0 : 1), reply.end());
                syshost::SendMessage(connection.Get(), bytes, raw);
            }
            std::erase_if(connections, [](const platform::UniqueFd& c) { return !c; });
        }
    }

    std::filesystem::path path_;
    std::vector<std::string> replies_;
    std::size_t next_ = 0;
    platform::UniqueFd listen_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    // No real host may start in this root: the stand-in is the only one.
    static const int noHost = ::setenv("KAVIRA_SYSHOST", "/nonexistent/syshost", 1);
    (void)noHost;
    {
        StandInHost host(root.path(), fuzz_input::Split(data, size, 24));
        platform::client::DisconnectHost();
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Local\\FuzzEvent");
        if (event != nullptr) {
            SetEvent(event);
            WaitForSingleObject(event, 0);
            CloseHandle(event);
        }
        HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\FuzzEvent");
        if (opened != nullptr) CloseHandle(opened);
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "FuzzMutex");
        if (mutex != nullptr) {
            WaitForSingleObject(mutex, 0);
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        }
        HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "FuzzMapping");
        if (mapping != nullptr) {
            void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096);
            if (view != nullptr) {
                static_cast<volatile char*>(view)[0] = 1;
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
        HANDLE pipe = CreateNamedPipeA("\\\\.\\pipe\\fuzz", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512,
                                       0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE && pipe != nullptr) CloseHandle(pipe);
        WaitNamedPipeA("\\\\.\\pipe\\fuzz", 0);
        platform::client::DisconnectHost();
    }
    return 0;
}
