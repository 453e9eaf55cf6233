// Fuzz target for the system host's request messages: the host runs on a thread of this process, and the
// input is a script of steps for up to four connections, one part each (see testing/fuzz/fuzz_input.h). A
// step's first byte picks the connection (bits 0-1); bit 6 closes it; a new connection first says hello as a
// main connection (as a helper with bit 5) unless bit 7 asks for none; the rest of the step is one message.
// Steps of the connections interleave and connections close mid-script. Whatever they send, the host keeps
// serving, and once every client has gone it holds no object, name, process or handle.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"
#include "syshost/host.h"
#include "syshost/object_manager.h"
#include "syshost/pipe_manager.h"
#include "syshost/service_manager.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

using platform::UniqueFd;

// Set once the host's loop has ended (a Stop among the requests): nobody answers any more.
std::atomic<bool> g_ended{false};

// The next message on the connection, waiting at most `waitMs` and no longer than the host runs;
// false when none came.
bool Receive(int fd, syshost::ReceivedMessage& message, int waitMs) {
    pollfd polled{fd, POLLIN, 0};
    for (int waited = 0; waited < waitMs && !g_ended; waited += 20) {
        if (::poll(&polled, 1, 20) > 0) return syshost::ReceiveMessage(fd, message, true) == syshost::ReceiveResult::Ok;
    }
    return false;
}

void Hello(int fd, syshost::Role role) {
    syshost::MessageWriter hello(syshost::Request::Hello);
    hello.PutU32(syshost::kProtocolVersion).PutU32(1).PutU32(static_cast<std::uint32_t>(role));
    syshost::ReceivedMessage reply;
    if (syshost::SendMessage(fd, hello.Bytes())) Receive(fd, reply, 5000);
}

// Replies that came meanwhile are read and dropped, with their descriptors.
void Drain(int fd) {
    syshost::ReceivedMessage reply;
    while (syshost::ReceiveMessage(fd, reply, true) == syshost::ReceiveResult::Ok) {
    }
}

struct Counts {
    std::uint32_t objects = 0, named = 0, processes = 0, handles = 0;
    bool Zero() const { return objects == 0 && named == 0 && processes == 0 && handles == 0; }
};

// The host's counts as a control connection sees them; nothing when it does not answer.
bool AskCounts(const std::filesystem::path& socket, Counts& counts) {
    UniqueFd fd = syshost::ConnectSeqpacket(socket);
    if (!fd) return false;
    Hello(fd.Get(), syshost::Role::Control);
    syshost::MessageWriter stats(syshost::Request::Stats);
    syshost::ReceivedMessage reply;
    if (!syshost::SendMessage(fd.Get(), stats.Bytes()) || !Receive(fd.Get(), reply, 5000)) return false;
    syshost::MessageReader in(reply.bytes.data(), reply.bytes.size());
    if (in.GetU32() != 0) return false;
    in.GetU32();
    counts = {in.GetU32(), in.GetU32(), in.GetU32(), in.GetU32()};
    return in.Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    static testing_support::ScopedRoot root;
    // No second host may start in this root.
    static const int noHost = ::setenv("KAVIRA_SYSHOST", "/nonexistent/syshost", 1);
    (void)noHost;
    const std::filesystem::path socket = syshost::SocketPath(root.path());
    std::filesystem::remove(socket);
    syshost::HostOptions options;
    options.root = root.path();
    options.idleMs = 600000;
    syshost::HostLog log(-1);
    syshost::Host host(options, syshost::ListenSeqpacket(socket), log);
    host.AddService(std::make_unique<syshost::ObjectManager>());
    host.AddService(std::make_unique<syshost::PipeManager>());
    host.AddService(std::make_unique<syshost::ServiceManager>());
    std::atomic<bool>& ended = g_ended;
    ended = false;
    std::thread loop([&] {
        host.Run();
        ended = true;
    });

    std::array<UniqueFd, 4> connections;
    for (const std::string& step : fuzz_input::Split(data, size, 48)) {
        if (step.empty() || ended) continue;
        const unsigned flags = static_cast<unsigned char>(step[0]);
        UniqueFd& connection = connections[flags & 3];
        if (flags & 0x40) {
            connection.Reset();
            continue;
        }
        if (!connection) {
            connection = syshost::ConnectSeqpacket(socket);
            if (!connection) continue;
            if (!(flags & 0x80))
                Hello(connection.Get(), (flags & 0x20) ? syshost::Role::Helper : syshost::Role::Main);
        }
        const std::vector<std::uint8_t> message(step.begin() + 1, step.end());
        syshost::SendMessage(connection.Get(), message, {}, true);
        Drain(connection.Get());
    }
    for (auto& connection : connections) connection.Reset();

    if (!ended) {
        // The host sees the clients go in its own time: ask until it has let go of everything.
        Counts counts;
        bool answered = false;
        for (int attempt = 0; attempt < 500 && !ended; ++attempt) {
            answered = AskCounts(socket, counts);
            if (answered && counts.Zero()) break;
            ::usleep(2000);
        }
        if (!ended) {
            FUZZ_CHECK(answered);
            if (!counts.Zero())
                std::fprintf(stderr, "host holds %u objects, %u names, %u processes, %u handles\n",
                             counts.objects, counts.named, counts.processes, counts.handles);
            FUZZ_CHECK(counts.Zero());
        }
    }
    host.Post([&host] { host.Stop(); });
    loop.join();
    std::filesystem::remove(socket);
    return 0;
}
