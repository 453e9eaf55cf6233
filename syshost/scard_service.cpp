#include "syshost/scard_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/client/processes/service_database.h"
#include "platform/kernel/worker_pool.h"
#include "platform/scard/scard_protocol.h"
#include "syshost/device_service.h"
#include "syshost/scard_requests.h"
#include "syshost/scard_resource_manager.h"
#include "syshost/service_manager.h"

namespace syshost {
namespace {

constexpr std::size_t kMaxChannelsPerProcess = 128;

}  // namespace

// The channels of the processes, served by a pool of threads as their messages come: an idle channel
// holds no thread; a call that waits (a status change, a transaction held elsewhere) holds the thread
// that serves it, and the pool starts another for the others. A channel ends when its process closes
// it or goes.
struct ScardChannels {
    struct Served {
        std::uint64_t process = 0;
        uid_t uid = 0;
        ScardCaller caller;
        platform::UniqueFd fd;
    };
    // Taken shared by the watch's re-arm after every call, which all channels make: exclusive only to
    // change the channels or stop.
    std::shared_mutex mutex;
    std::unordered_map<int, std::shared_ptr<Served>> served;  // by descriptor
    bool stopped = false;
    // Threads only while calls run; no bound but the users' channel limits, so that no user's waits
    // hold another user's calls back.
    std::unique_ptr<kernel::WorkerPool> pool =
        std::make_unique<kernel::WorkerPool>(std::numeric_limits<std::uint32_t>::max(), false);
    std::function<void(uid_t)> ended;  // told (on a pool thread) when a channel has ended

    // Returns once no call is served any more (the manager has ended the waits before).
    void Stop() {
        std::unique_ptr<kernel::WorkerPool> stopping;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            for (auto& [fd, s] : served) ::shutdown(fd, SHUT_RDWR);
            stopping = std::move(pool);
        }
        stopping.reset();
        std::lock_guard lock(mutex);
        served.clear();
    }
    // The process went: its channels end now, not when it closes them (a process may keep a
    // channel beyond its main connection, or a child may hold it).
    void EndProcess(std::uint64_t process) {
        std::lock_guard lock(mutex);
        for (auto& [fd, s] : served)
            if (s->process == process) ::shutdown(fd, SHUT_RDWR);
    }
    std::size_t OfProcess(std::uint64_t process) {
        std::size_t count = 0;
        for (const auto& [fd, s] : served) count += s->process == process ? 1 : 0;
        return count;
    }
    void End(kernel::WorkerPool& watcher, int fd) {
        watcher.Remove(fd);
        std::shared_ptr<Served> gone;
        {
            std::lock_guard lock(mutex);
            auto it = served.find(fd);
            if (it == served.end()) return;
            gone = std::move(it->second);
            served.erase(it);
        }
        uid_t uid = gone->uid;
        gone.reset();  // the descriptor closes here, after it left the pool's watch
        if (ended) ended(uid);
    }
};

namespace {

// Serves one message of the channel; false when the channel has ended. The answer goes out and the
// channel is watched again (`rearm`) once the request has ended: at once for most, for a transmit on
// the thread that completes it in the driver, so that no thread of the host waits for the card.
bool ServeMessage(int fd, ResourceManager& manager, const std::shared_ptr<ScardChannels::Served>& served,
                  std::function<void()> rearm) {
    // The room of the thread that serves: the largest message and one byte, so that one call takes
    // any message and tells one that is too long by its true length.
    thread_local std::vector<std::uint8_t> buffer(scard::kMaxScardMessage + 1);
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        rearm();
        return true;
    }
    if (got <= 0) return false;
    // The channel's descriptor stays open while `served` lives: a late answer never reaches another
    // channel that got its number.
    auto send = [served, rearm](const MessageWriter& reply, bool atOnce) {
        const auto& bytes = reply.Bytes();
        // A process that does not take its answers within the bound loses its channel; a driver's
        // thread never waits for a process to read.
        if (::send(served->fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | (atOnce ? 0 : MSG_DONTWAIT)) < 0)
            ::shutdown(served->fd.Get(), SHUT_RDWR);
        rearm();
    };
    if (static_cast<std::size_t>(got) > scard::kMaxScardMessage) {
        send(MessageWriter(static_cast<std::uint32_t>(SCARD_E_INVALID_PARAMETER), 0), true);
        return true;
    }
    MessageReader in(buffer.data(), static_cast<std::size_t>(got));
    ServeScardRequestThen(manager, served->caller, in, send);
    return true;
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
    auto* services = host.FindService<ServiceManager>();
    auto* devices = host.FindService<DeviceService>();
    if (devices == nullptr) {
        if (services != nullptr) services->AddBuiltIn(platform::kScardServiceName);
        return;
    }
    io_ = &devices->Io();
    HostLog* log = &host.Log();
    Host* owner = &host;
    channels_->ended = [owner](uid_t uid) { owner->Post([owner, uid] { --owner->Usage(uid).descriptors; }); };
    manager_ = std::make_shared<ResourceManager>(
        *io_, [log](const std::string& line) { log->Line("%s", line.c_str()); }, 0,
        [log](uid_t user, const std::string& line) { log->UserLine(user, "%s", line.c_str()); });
    std::weak_ptr<ResourceManager> weak = manager_;
    // A restart of the smart-card service (a reader's name that never showed up) reads the reader
    // list anew; the applications' contexts stay.
    if (services != nullptr)
        services->AddBuiltIn(platform::kScardServiceName, [weak] {
            if (auto manager = weak.lock()) manager->ReadReadersAnew();
        });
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
    if (peer.role != Role::Main || !manager_) return;
    manager_->ProcessGone(peer.id);
    channels_->EndProcess(peer.id);
}

RequestResult ScardService::OpenChannel(RequestContext& context) {
    if (!manager_) return Reply(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    if (context.fds.size() != 1 || context.peer.role != Role::Main) return Reply(ERROR_INVALID_PARAMETER);
    platform::UniqueFd fd = std::move(context.fds[0]);
    if (!IsChannelOf(fd.Get(), context.peer)) return Reply(ERROR_ACCESS_DENIED);
    const Peer& peer = context.peer;
    // A channel is a descriptor the host keeps for its user.
    UserUsage& usage = host_->Usage(peer.uid);
    if (host_->Limited(peer.uid) && usage.descriptors >= host_->Options().limits.descriptors) {
        host_->NoteLimit(peer.uid, "descriptors");
        return Reply(ERROR_NOT_ENOUGH_QUOTA);
    }
    timeval timeout{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ScardChannels* channels = channels_.get();
    auto served = std::make_shared<ScardChannels::Served>();
    served->process = peer.id;
    served->uid = peer.uid;
    served->caller = ScardCaller{peer.id, peer.pid, peer.uid, false};
    int raw = fd.Get();
    served->fd = std::move(fd);
    {
        std::lock_guard lock(channels->mutex);
        if (channels->stopped || !channels->pool) return Reply(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
        if (channels->OfProcess(peer.id) >= kMaxChannelsPerProcess) return Reply(ERROR_NO_SYSTEM_RESOURCES);
        channels->served[raw] = served;
    }
    ++usage.descriptors;
    manager_->ProcessCame(peer.id);
    ResourceManager* manager = manager_.get();
    kernel::WorkerPool* pool = channels->pool.get();  // its handlers run only while it exists
    std::shared_ptr<ScardChannels> shared = channels_;
    pool->Watch(raw, [shared, pool, manager, served](int ready) {
        // A request ended on a driver's thread may come after the pool has stopped.
        auto rearm = [shared, ready] {
            std::shared_lock lock(shared->mutex);
            if (!shared->stopped && shared->pool) shared->pool->Rearm(ready);
        };
        if (!ServeMessage(ready, *manager, served, rearm)) shared->End(*pool, ready);
    });
    return Reply();
}

}  // namespace syshost
