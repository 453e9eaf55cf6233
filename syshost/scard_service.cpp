#include "syshost/scard_service.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/multi_string.h"
#include "platform/base/user_identity.h"
#include "platform/scard/scard_protocol.h"
#include "syshost/device_service.h"
#include "syshost/scard_resource_manager.h"

namespace syshost {
namespace {

using scard::ScardOp;

constexpr std::size_t kMaxChannels = 1024;
constexpr std::size_t kMaxChannelsPerProcess = 128;

std::vector<std::string> Names(const std::string& multi) {
    std::string terminated = multi + std::string(2, '\0');
    return platform::SplitMultiString(terminated.c_str());
}

// Runs one request of a channel against the manager; the answer to send.
MessageWriter Serve(ResourceManager& manager, ScardCaller caller, MessageReader& in) {
    auto op = static_cast<ScardOp>(in.GetU32());
    LONG rc = SCARD_E_INVALID_PARAMETER;
    auto databaseCaller = [&] {
        ScardCaller privileged = caller;
        privileged.privileged = platform::IsPrivilegedUser(caller.uid);
        return privileged;
    };
    // The fields of an answer follow its result words.
    auto finish = [&](LONG result, const std::function<void(MessageWriter&)>& put) {
        MessageWriter reply(static_cast<std::uint32_t>(result), 0);
        if (put) put(reply);
        return reply;
    };
    switch (op) {
        case ScardOp::EstablishContext: {
            DWORD scope = in.GetU32();
            if (!in.Ok()) break;
            SCARDCONTEXT context = 0;
            rc = manager.EstablishContext(caller, scope, context);
            return finish(rc, [&](MessageWriter& w) { w.PutU64(context); });
        }
        case ScardOp::ReleaseContext:
        case ScardOp::IsValidContext:
        case ScardOp::Cancel:
        case ScardOp::ListReaderGroups: {
            SCARDCONTEXT context = in.GetU64();
            if (!in.Ok()) break;
            if (op == ScardOp::ReleaseContext) rc = manager.ReleaseContext(caller, context);
            if (op == ScardOp::IsValidContext) rc = manager.IsValidContext(caller, context);
            if (op == ScardOp::Cancel) rc = manager.Cancel(caller, context);
            if (op == ScardOp::ListReaderGroups) {
                std::vector<std::string> groups;
                rc = manager.ListReaderGroups(caller, context, groups);
                return finish(rc, [&](MessageWriter& w) { w.PutString(platform::JoinMultiString(groups)); });
            }
            return finish(rc, nullptr);
        }
        case ScardOp::ListReaders: {
            SCARDCONTEXT context = in.GetU64();
            std::string groups = in.GetString();
            if (!in.Ok()) break;
            std::vector<std::string> names;
            rc = manager.ListReaders(caller, context, Names(groups), names);
            return finish(rc, [&](MessageWriter& w) { w.PutString(platform::JoinMultiString(names)); });
        }
        case ScardOp::IntroduceReader:
        case ScardOp::AddToGroup:
        case ScardOp::RemoveFromGroup: {
            SCARDCONTEXT context = in.GetU64();
            std::string first = in.GetString();
            std::string second = in.GetString();
            if (!in.Ok()) break;
            ScardCaller who = databaseCaller();
            if (op == ScardOp::IntroduceReader) rc = manager.IntroduceReader(who, context, first, second);
            if (op == ScardOp::AddToGroup) rc = manager.AddToGroup(who, context, first, second);
            if (op == ScardOp::RemoveFromGroup) rc = manager.RemoveFromGroup(who, context, first, second);
            return finish(rc, nullptr);
        }
        case ScardOp::ForgetReader:
        case ScardOp::IntroduceGroup:
        case ScardOp::ForgetGroup: {
            SCARDCONTEXT context = in.GetU64();
            std::string name = in.GetString();
            if (!in.Ok()) break;
            ScardCaller who = databaseCaller();
            if (op == ScardOp::ForgetReader) rc = manager.ForgetReader(who, context, name);
            if (op == ScardOp::IntroduceGroup) rc = manager.IntroduceGroup(who, context, name);
            if (op == ScardOp::ForgetGroup) rc = manager.ForgetGroup(who, context, name);
            return finish(rc, nullptr);
        }
        case ScardOp::Connect: {
            SCARDCONTEXT context = in.GetU64();
            std::string reader = in.GetString();
            DWORD share = in.GetU32();
            DWORD protocols = in.GetU32();
            if (!in.Ok()) break;
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            rc = manager.Connect(caller, context, reader, share, protocols, card, protocol);
            return finish(rc, [&](MessageWriter& w) { w.PutU64(card).PutU32(protocol); });
        }
        case ScardOp::Reconnect: {
            SCARDHANDLE card = in.GetU64();
            DWORD share = in.GetU32();
            DWORD protocols = in.GetU32();
            DWORD initialization = in.GetU32();
            if (!in.Ok()) break;
            DWORD protocol = 0;
            rc = manager.Reconnect(caller, card, share, protocols, initialization, protocol);
            return finish(rc, [&](MessageWriter& w) { w.PutU32(protocol); });
        }
        case ScardOp::Disconnect:
        case ScardOp::EndTransaction: {
            SCARDHANDLE card = in.GetU64();
            DWORD disposition = in.GetU32();
            if (!in.Ok()) break;
            rc = op == ScardOp::Disconnect ? manager.Disconnect(caller, card, disposition)
                                           : manager.EndTransaction(caller, card, disposition);
            return finish(rc, nullptr);
        }
        case ScardOp::BeginTransaction: {
            SCARDHANDLE card = in.GetU64();
            if (!in.Ok()) break;
            return finish(manager.BeginTransaction(caller, card), nullptr);
        }
        case ScardOp::Status: {
            SCARDHANDLE card = in.GetU64();
            if (!in.Ok()) break;
            std::string name, atr;
            DWORD state = 0, protocol = 0;
            rc = manager.Status(caller, card, name, state, protocol, atr);
            return finish(rc, [&](MessageWriter& w) {
                w.PutString(platform::JoinMultiString({name})).PutU32(state).PutU32(protocol).PutString(atr);
            });
        }
        case ScardOp::Transmit: {
            SCARDHANDLE card = in.GetU64();
            DWORD protocol = in.GetU32();
            in.GetU32();  // the caller's room: it checks the answer's length itself
            std::string command = in.GetString();
            if (!in.Ok()) break;
            std::string answerBytes;
            rc = manager.Transmit(caller, card, protocol, command, answerBytes);
            return finish(rc, [&](MessageWriter& w) { w.PutU32(protocol).PutString(answerBytes); });
        }
        case ScardOp::Control: {
            SCARDHANDLE card = in.GetU64();
            DWORD code = in.GetU32();
            DWORD room = in.GetU32();
            std::string input = in.GetString();
            if (!in.Ok()) break;
            std::string output;
            rc = manager.Control(caller, card, code, input, room, output);
            return finish(rc, [&](MessageWriter& w) { w.PutString(output); });
        }
        case ScardOp::GetAttrib: {
            SCARDHANDLE card = in.GetU64();
            DWORD attribute = in.GetU32();
            if (!in.Ok()) break;
            std::string value;
            rc = manager.GetAttrib(caller, card, attribute, value);
            return finish(rc, [&](MessageWriter& w) { w.PutString(value); });
        }
        case ScardOp::SetAttrib: {
            SCARDHANDLE card = in.GetU64();
            DWORD attribute = in.GetU32();
            std::string value = in.GetString();
            if (!in.Ok()) break;
            return finish(manager.SetAttrib(caller, card, attribute, value), nullptr);
        }
        case ScardOp::GetStatusChange: {
            SCARDCONTEXT context = in.GetU64();
            DWORD timeout = in.GetU32();
            DWORD count = in.GetU32();
            if (!in.Ok() || count > scard::kMaxWatchedReaders) break;
            std::vector<ReaderWatch> readers(count);
            for (auto& watch : readers) {
                watch.name = in.GetString();
                watch.currentState = in.GetU32();
            }
            if (!in.Ok()) break;
            rc = manager.GetStatusChange(caller, context, timeout, readers);
            return finish(rc, [&](MessageWriter& w) {
                for (const auto& watch : readers) w.PutU32(watch.eventState).PutString(watch.atr);
            });
        }
    }
    return finish(rc, nullptr);
}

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
            reply = Serve(manager, caller, in);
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
    // The channel must be the process's own: its other end was made by the same process.
    ucred cred{};
    socklen_t length = sizeof cred;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid != context.peer.pid ||
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_SEQPACKET)
        return Reply(ERROR_ACCESS_DENIED);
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
