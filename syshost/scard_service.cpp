#include "syshost/scard_service.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/scard/scard_protocol.h"
#include "syshost/device_service.h"
#include "syshost/scard_requests.h"
#include "syshost/scard_resource_manager.h"

namespace syshost {
namespace {

constexpr std::size_t kMaxChannels = 1024;
constexpr std::size_t kMaxChannelsPerProcess = 128;

}  // namespace

// The channels of the processes: each served by a thread of its own until its process closes it.
struct ScardChannels {
    struct Served {
        std::uint64_t process = 0;
        platform::UniqueFd fd;
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    std::mutex mutex;
    std::vector<Served> served;
    bool stopped = false;

    void Stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        for (auto& s : served) ::shutdown(s.fd.Get(), SHUT_RDWR);
        for (auto& s : served) s.thread.join();
        served.clear();
    }
};

namespace {

void ServeChannel(int fd, ResourceManager& manager, ScardCaller caller) {
    std::vector<std::uint8_t> buffer(scard::kMaxScardMessage + 1);
    for (;;) {
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        MessageWriter reply(static_cast<std::uint32_t>(SCARD_E_INVALID_PARAMETER), 0);
        if (static_cast<std::size_t>(got) <= scard::kMaxScardMessage) {
            MessageReader in(buffer.data(), static_cast<std::size_t>(got));
            reply = ServeScardRequest(manager, caller, in);
        }
        const auto& bytes = reply.Bytes();
        // A process that does not take its answers within the bound loses its channel.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace

ScardService::ScardService() : channels_(std::make_shared<ScardChannels>()) {}

ScardService::~ScardService() { Shutdown(); }

void ScardService::Shutdown() {
    std::lock_guard lock(shutdown_->mutex);
    if (shutdown_->done) return;
    shutdown_->done = true;
    if (io_ != nullptr) io_->SetInterfaceListener(nullptr);
    // The manager first: it ends the waits the channels' threads may be in.
    if (manager_) manager_->Stop();
    channels_->Stop();
}

void ScardService::Attach(Host& host) {
    host_ = &host;
    auto* devices = host.FindService<DeviceService>();
    if (devices == nullptr) return;
    io_ = &devices->Io();
    HostLog* log = &host.Log();
    manager_ = std::make_shared<ResourceManager>(*io_, [log](const std::string& line) { log->Line("%s", line.c_str()); });
    std::weak_ptr<ResourceManager> weak = manager_;
    io_->SetInterfaceListener([weak](const std::string& classGuid, const std::string& path, bool enabled) {
        if (auto manager = weak.lock()) manager->InterfaceChanged(classGuid, path, enabled);
    });
    // Before the kernel goes, whichever service goes first: no channel may use a reader's file after that.
    devices->BeforeKernelStops([io = io_, manager = manager_, channels = channels_, shutdown = shutdown_] {
        std::lock_guard lock(shutdown->mutex);
        if (shutdown->done) return;
        shutdown->done = true;
        io->SetInterfaceListener(nullptr);
        manager->Stop();
        channels->Stop();
    });
    host.Handle(Request::OpenScardChannel, [this](RequestContext& c) { return OpenChannel(c); });
}

void ScardService::OnPeerGone(Peer& peer) {
    if (peer.role == Role::Main && manager_) manager_->ProcessGone(peer.id);
}

RequestResult ScardService::OpenChannel(RequestContext& context) {
    if (!manager_) return Reply(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    if (context.fds.size() != 1 || context.peer.role != Role::Main) return Reply(ERROR_INVALID_PARAMETER);
    platform::UniqueFd fd = std::move(context.fds[0]);
    if (!IsChannelOf(fd.Get(), context.peer)) return Reply(ERROR_ACCESS_DENIED);
    timeval timeout{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ScardChannels& channels = *channels_;
    std::lock_guard lock(channels.mutex);
    if (channels.stopped) return Reply(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    for (auto it = channels.served.begin(); it != channels.served.end();)
        if (it->finished->load()) {
            it->thread.join();
            it = channels.served.erase(it);
        } else {
            ++it;
        }
    std::size_t ofProcess = 0;
    for (const auto& s : channels.served) ofProcess += s.process == context.peer.id ? 1 : 0;
    if (channels.served.size() >= kMaxChannels || ofProcess >= kMaxChannelsPerProcess)
        return Reply(ERROR_NO_SYSTEM_RESOURCES);
    ScardCaller caller{context.peer.id, context.peer.pid, context.peer.uid, false};
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ScardChannels::Served served{context.peer.id, std::move(fd), finished, {}};
    int raw = served.fd.Get();
    ResourceManager* manager = manager_.get();
    served.thread = std::thread([raw, manager, caller, finished] {
        ServeChannel(raw, *manager, caller);
        finished->store(true);
    });
    channels.served.push_back(std::move(served));
    return Reply();
}

}  // namespace syshost
