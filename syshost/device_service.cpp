#include "syshost/device_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/base/look_record.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/device_protocol.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/root_bus.h"
#include "platform/kernel/usb_hub.h"
#include "syshost/object_manager.h"

namespace syshost {
namespace {

constexpr std::size_t kMaxRequestBytes = sizeof(DeviceRequestHeader) + 2 * kMaxDeviceData;
// How long the thread that served a device call looks for the channel's next call before it sleeps.
constexpr auto kLookForNextCall = std::chrono::microseconds(50);

// One device channel of a process: requests come in on the workers, answers go out from any thread.
class Channel : public kernel::ReplySink, public std::enable_shared_from_this<Channel> {
public:
    Channel(platform::UniqueFd fd, kernel::ProcessIdentity process) : fd_(std::move(fd)), process_(process) {
        timeval timeout{2, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    int Fd() const { return fd_.Get(); }
    const kernel::ProcessIdentity& Process() const { return process_; }

    void Send(const DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length) override {
        DeviceReplyHeader copy = header;
        copy.dataLength = static_cast<std::uint32_t>(length);
        iovec parts[2] = {{&copy, sizeof copy}, {const_cast<std::uint8_t*>(data), length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = length > 0 ? 2 : 1;
        // A process that does not take its answers within the bound loses its channel.
        if (::sendmsg(fd_.Get(), &message, MSG_NOSIGNAL) < 0) ::shutdown(fd_.Get(), SHUT_RDWR);
    }

    // Serves the channel's requests on this thread: the first message, then each one that follows it
    // within a short look. The channel stays out of the workers' watch meanwhile, so the next call of
    // the exchange (a service fetches a request, writes to the reader, reads its answer, hands the
    // answer back: tens of microseconds apart) is taken by this thread instead of waking a sleeping
    // worker; its thread waits for each answer, so no other message of it can come in between. No
    // look after a kind of call that this channel's recent calls of it were not followed within the
    // look (a program that waits for its answer, a service that waits for a card): the processor is
    // given up at once there. Back in the watch once nothing came; false when the channel is finished.
    bool Serve(kernel::IoManager& io) {
        thread_local std::vector<std::uint8_t> buffer(kMaxRequestBytes + 1);
        ssize_t got = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        for (;;) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (got <= 0) return false;
            DeviceRequestHeader served{};
            std::memcpy(&served, buffer.data(), std::min(sizeof served, static_cast<std::size_t>(got)));
            Run(io, buffer, static_cast<std::size_t>(got));
            if (!platform::LookAsLearnt(looks_.For(served.handle, served.op, served.code), kLookForNextCall, [&] {
                    got = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
                    return got >= 0 || (errno != EAGAIN && errno != EINTR);
                }))
                break;
        }
        io.Workers().Rearm(fd_.Get());
        return true;
    }

private:
    void Run(kernel::IoManager& io, const std::vector<std::uint8_t>& buffer, std::size_t got) {
        DeviceRequestHeader header{};
        if (got < sizeof header || got > kMaxRequestBytes) {
            // Not a request at all: no cookie to answer to.
            if (got >= sizeof header) {
                std::memcpy(&header, buffer.data(), sizeof header);
                Refuse(header.cookie);
            }
            return;
        }
        std::memcpy(&header, buffer.data(), sizeof header);
        std::size_t body = got - sizeof header;
        bool withOutput = (header.flags & kDeviceWithOutput) != 0;
        std::size_t expected = static_cast<std::size_t>(header.inLength) + (withOutput ? header.outLength : 0);
        if (header.inLength > kMaxDeviceData || header.outLength > kMaxDeviceData || expected != body) {
            Refuse(header.cookie);
            return;
        }
        kernel::DeviceRequest request;
        request.header = header;
        const std::uint8_t* data = buffer.data() + sizeof header;
        request.input.assign(data, data + header.inLength);
        if (withOutput) request.output.assign(data + header.inLength, data + body);
        io.Run(process_, request, shared_from_this());
    }

    void Refuse(std::uint64_t cookie) {
        DeviceReplyHeader reply;
        reply.cookie = cookie;
        reply.status = STATUS_INVALID_PARAMETER;
        Send(reply, nullptr, 0);
    }

    platform::UniqueFd fd_;
    kernel::ProcessIdentity process_;
    // What the looks after each kind of call found. Only the thread that serves the channel touches
    // them, and one thread at a time does: the channel is out of the watch while it is served.
    platform::LookRecords<8> looks_;
};

// The completion channels of a process. A completion whose caller asked for its event to be set goes
// to the second channel and then the event is set here, so the thread waiting for it wakes at once
// and takes the completion itself; only an event the process could set itself (one in a table it may
// write) is set. Everything else goes to the first channel, whose reader signals it.
class CompletionChannel : public Channel {
public:
    CompletionChannel(platform::UniqueFd fd, platform::UniqueFd direct, kernel::ProcessIdentity process,
                      const SharedTables* tables)
        : Channel(std::move(fd), process), direct_(std::move(direct), process), tables_(tables) {}

    void SendCompletion(const DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length,
                        std::uint32_t event) override {
        bool everyone = false;
        ObjectSlot* slot = event != 0 && tables_ != nullptr
                               ? tables_->WritableEvent(static_cast<uid_t>(Process().uid), event >> 16,
                                                        event & 0xFFFF, everyone)
                               : nullptr;
        if (slot == nullptr) {
            Send(header, data, length);
            return;
        }
        direct_.Send(header, data, length);
        SetEventSlot(*slot);
        if (MustWake(*slot, everyone)) WakeSlot(*slot);
    }

private:
    Channel direct_;
    const SharedTables* tables_;
};

}  // namespace

namespace {

void ShutDownChannel(const std::weak_ptr<kernel::ReplySink>& weak) {
    if (auto channel = weak.lock()) ::shutdown(static_cast<Channel*>(channel.get())->Fd(), SHUT_RDWR);
}

}  // namespace

DeviceService::~DeviceService() {
    for (auto& stop : beforeStop_) stop();
    {
        // The workers see each channel end as the I/O manager stops them below.
        std::lock_guard lock(channelMutex_);
        for (auto& [id, watched] : channels_) ShutDownChannel(watched.channel);
    }
    std::vector<std::unique_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(pluginMutex_);
        plugins.swap(plugins_);
    }
    for (auto& plugin : plugins)
        if (plugin->stop != nullptr) plugin->stop();
    io_.reset();
    // The plug-ins' code goes last: the kernel may have called into it until now.
    plugins.clear();
}

void DeviceService::Attach(Host& host) {
    host_ = &host;
    kernel::IoManager::Options options;
    options.log = [this](const std::string& line) { host_->Log().Line("%s", line.c_str()); };
    options.namedEvents = this;
    io_ = std::make_unique<kernel::IoManager>(options);
    // The root-enumerated devices (a bus enumerator) arrive as the host starts; drivers may block.
    kernel::IoManager* io = io_.get();
    io->Workers().Queue([io] { io->Root().Enumerate(); });
    host.Handle(Request::OpenDeviceChannel, [this](RequestContext& c) { return OpenChannel(c); });
    host.Handle(Request::KernelControl, [this](RequestContext& c) { return Control(c); });
}

void DeviceService::OnPeerGone(Peer& peer) {
    if (peer.role != Role::Main) return;
    std::uint64_t key = peer.id;
    kernel::IoManager* io = io_.get();
    io->Workers().Queue([io, key] { io->ProcessGone(key); });
    // Its channels end with it, whether or not it (or a child holding them) closes them.
    std::lock_guard lock(channelMutex_);
    for (auto& [id, watched] : channels_)
        if (watched.process == key) ShutDownChannel(watched.channel);
}

std::uint32_t DeviceService::Watch(std::shared_ptr<kernel::ReplySink> sink, int fd, const Peer& peer,
                                   std::uint32_t descriptors) {
    UserUsage& usage = host_->Usage(peer.uid);
    if (host_->Limited(peer.uid) && usage.descriptors + descriptors > host_->Options().limits.descriptors) {
        host_->NoteLimit(peer.uid, "descriptors");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(channelMutex_);
        std::size_t ofProcess = 0;
        for (const auto& [other, watched] : channels_) ofProcess += watched.process == peer.id ? 1 : 0;
        if (ofProcess >= kMaxChannelsPerProcess) return ERROR_NO_SYSTEM_RESOURCES;
        id = nextChannel_++;
        channels_[id] = WatchedChannel{peer.id, peer.uid, descriptors, sink};
    }
    usage.descriptors += descriptors;
    auto* channel = static_cast<Channel*>(sink.get());
    kernel::IoManager* io = io_.get();
    // The watch holds the channel; it goes when the process closes it (or its process ends), with its
    // last request in flight.
    io->Workers().Watch(fd, [this, io, id, sink = std::move(sink), channel](int ready) {
        if (channel->Serve(*io)) return;
        io->Workers().Remove(ready);
        ChannelEnded(id);
    });
    return ERROR_SUCCESS;
}

void DeviceService::ChannelEnded(std::uint64_t id) {
    WatchedChannel ended;
    {
        std::lock_guard lock(channelMutex_);
        auto it = channels_.find(id);
        if (it == channels_.end()) return;
        ended = it->second;
        channels_.erase(it);
    }
    Host* host = host_;
    host->Post([host, uid = ended.uid, count = ended.descriptors] { host->Usage(uid).descriptors -= count; });
}

RequestResult DeviceService::OpenChannel(RequestContext& context) {
    auto kind = static_cast<DeviceChannelKind>(context.in.GetU32());
    const std::size_t sockets = kind == DeviceChannelKind::Completions ? 2 : 1;
    if (!context.in.Ok() || context.fds.size() != sockets || context.peer.role != Role::Main ||
        (kind != DeviceChannelKind::Calls && kind != DeviceChannelKind::Completions))
        return Reply(ERROR_INVALID_PARAMETER);
    for (const auto& fd : context.fds)
        if (!IsChannelOf(fd.Get(), context.peer)) return Reply(ERROR_ACCESS_DENIED);
    platform::UniqueFd fd = std::move(context.fds[0]);
    kernel::ProcessIdentity process{context.peer.id, static_cast<std::uint32_t>(context.peer.pid),
                                    static_cast<std::uint32_t>(context.peer.uid),
                                    static_cast<std::uint32_t>(context.peer.gid)};
    kernel::IoManager* io = io_.get();
    // Known from now until its main connection closes (both on this thread, so in that order); its
    // end, as the host watches it, tells the I/O manager too that its files hold nothing any more.
    platform::UniqueFd end;
    if (context.peer.processFd) end.Reset(::fcntl(context.peer.processFd.Get(), F_DUPFD_CLOEXEC, 0));
    io->AddProcess(process, std::move(end));
    if (kind == DeviceChannelKind::Completions) {
        auto* objects = host_->FindService<ObjectManager>();
        auto channel = std::make_shared<CompletionChannel>(std::move(fd), std::move(context.fds[1]), process,
                                                           objects != nullptr ? &objects->Tables() : nullptr);
        // Nothing comes in on it but its end: the workers watch for that.
        int raw = channel->Fd();
        if (std::uint32_t error = Watch(channel, raw, context.peer, 2)) return Reply(error);
        io->SetCompletionSink(process, channel);
        return Reply();
    }
    // A channel of calls is one thread of the process: a worker that the channel's message wakes
    // serves it on its own thread, so a call costs no hand-over between threads, and an idle channel
    // holds no thread.
    auto channel = std::make_shared<Channel>(std::move(fd), process);
    int raw = channel->Fd();
    if (std::uint32_t error = Watch(channel, raw, context.peer, 1)) return Reply(error);
    return Reply();
}

RequestResult DeviceService::Control(RequestContext& context) {
    auto op = static_cast<KernelControlOp>(context.in.GetU32());
    std::string text;
    std::uint32_t a = 0, b = 0;
    switch (op) {
        case KernelControlOp::LoadPlugin:
        case KernelControlOp::LoadDriver:
        case KernelControlOp::UnloadDriver:
        case KernelControlOp::Interfaces:
        case KernelControlOp::DriverFile:
            text = context.in.GetString();
            break;
        case KernelControlOp::Pnp:
            text = context.in.GetString();
            a = context.in.GetU32();
            break;
        case KernelControlOp::SystemPower:
            a = context.in.GetU32();
            break;
        case KernelControlOp::FailAllocation:
            a = context.in.GetU32();
            b = context.in.GetU32();
            break;
        case KernelControlOp::Counts:
        case KernelControlOp::EnumerateRoot:
        case KernelControlOp::RestartUsbHubs:
            break;
        default:
            return Reply(ERROR_INVALID_PARAMETER);
    }
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    const Peer& peer = context.peer;
    if (op != KernelControlOp::Counts && op != KernelControlOp::Interfaces && op != KernelControlOp::DriverFile &&
        peer.uid != host_->OwnUid() &&
        !platform::IsPrivilegedUser(peer.uid))
        return Reply(ERROR_ACCESS_DENIED);
    // Drivers may block: the work runs on a kernel worker and answers through the loop.
    PeerId id = peer.id;
    Host* host = host_;
    io_->Workers().Queue([this, host, id, op, text, a, b] {
        auto reply = std::make_shared<Reply>(RunControl(op, text, a, b));
        host->Post([host, id, reply] { host->SendReply(id, std::move(*reply)); });
    });
    return std::nullopt;
}

Reply DeviceService::RunControl(KernelControlOp op, const std::string& text, std::uint32_t a, std::uint32_t b) {
    auto ntReply = [](NTSTATUS status) {
        Reply reply(NT_SUCCESS(status) ? ERROR_SUCCESS : platform::NtStatusToWin32Error(status));
        reply.message.PutU32(static_cast<std::uint32_t>(status));
        return reply;
    };
    switch (op) {
        case KernelControlOp::LoadPlugin:
            return Reply(LoadPlugin(text));
        case KernelControlOp::LoadDriver:
            return ntReply(io_->LoadDriver(text));
        case KernelControlOp::UnloadDriver:
            return ntReply(io_->UnloadDriver(text));
        case KernelControlOp::Pnp: {
            NTSTATUS status = io_->Pnp().Request(text, static_cast<kernel::PnpRequest>(a));
            Reply reply(status == STATUS_NO_SUCH_DEVICE ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
            reply.message.PutU32(static_cast<std::uint32_t>(status));
            return reply;
        }
        case KernelControlOp::SystemPower: {
            NTSTATUS status = io_->Pnp().SetSystemPower(a);
            Reply reply;
            reply.message.PutU32(static_cast<std::uint32_t>(status));
            return reply;
        }
        case KernelControlOp::Counts: {
            io_->Pnp().WaitIdle();
            kernel::KernelCounts counts = io_->Count();
            Reply reply;
            reply.message.PutU32(counts.irps).PutU32(counts.links).PutU32(counts.interfaces).PutU32(counts.threads);
            reply.message.PutU32(counts.poolBlocks).PutU32(counts.devices).PutU32(counts.files).PutU32(counts.faults);
            reply.message.PutString(counts.detail.substr(0, 4000));
            return reply;
        }
        case KernelControlOp::Interfaces: {
            auto paths = io_->EnabledInterfaces(text);
            Reply reply;
            reply.message.PutU32(static_cast<std::uint32_t>(paths.size()));
            for (const auto& path : paths) reply.message.PutString(path);
            return reply;
        }
        case KernelControlOp::DriverFile: {
            std::string file = io_->DriverFile(text);
            Reply reply(file.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
            reply.message.PutString(file);
            return reply;
        }
        case KernelControlOp::FailAllocation:
            kernel::FailNthAllocation(a);
            kernel::FailNthMapping(b);
            return Reply();
        case KernelControlOp::EnumerateRoot: {
            Reply reply;
            reply.message.PutU32(io_->Root().Enumerate());
            return reply;
        }
        case KernelControlOp::RestartUsbHubs: {
            Reply reply;
            reply.message.PutU32(io_->Usb().Restart());
            return reply;
        }
    }
    return Reply(ERROR_INVALID_PARAMETER);
}

std::uint32_t DeviceService::LoadPlugin(const std::string& name) {
    std::lock_guard lock(pluginMutex_);
    for (auto& plugin : plugins_)
        if (platform::EqualNoCase(plugin->name, name)) return ERROR_SUCCESS;
    auto plugin = std::make_unique<Plugin>();
    plugin->name = name;
    plugin->library = platform::Library(name.c_str());
    if (!plugin->library.IsLoaded()) return ERROR_MOD_NOT_FOUND;
    auto start = plugin->library.Symbol<KvHostPluginStartFn>(kHostPluginStartName);
    plugin->stop = plugin->library.Symbol<KvHostPluginStopFn>(kHostPluginStopName);
    if (start == nullptr || plugin->stop == nullptr) return ERROR_PROC_NOT_FOUND;
    if (start(this) != 0) {
        host_->Log().Line("plug-in %s refused to start", name.c_str());
        return ERROR_GEN_FAILURE;
    }
    host_->Log().Line("plug-in %s started", name.c_str());
    plugins_.push_back(std::move(plugin));
    return ERROR_SUCCESS;
}

std::string DeviceService::RootFolder() const { return host_->Options().root.string(); }

void DeviceService::Log(const std::string& line) { host_->Log().Line("%s", line.c_str()); }

std::uint32_t DeviceService::PlugUsbDevice(std::shared_ptr<kernel::usb::UsbDeviceBackend> device) {
    return io_->Usb().Plug(std::move(device));
}

bool DeviceService::UnplugUsbDevice(std::uint32_t port) { return io_->Usb().Unplug(port); }

void DeviceService::NoteUse(bool holding) { host_->NoteOutsideUse(holding); }

bool DeviceService::InjectUsbFault(std::uint32_t port, const kernel::usb::Fault& fault) {
    return io_->Usb().InjectFault(port, fault);
}

bool DeviceService::Open(const std::string& name, bool notification, Shared& out) {
    struct Answer {
        std::promise<bool> done;
        Shared shared;
    };
    auto answer = std::make_shared<Answer>();
    std::future<bool> done = answer->done.get_future();
    Host* host = host_;
    host->Post([host, name, notification, answer] {
        auto* objects = host->FindService<ObjectManager>();
        KernelObject* object =
            objects != nullptr ? objects->RetainKernelEvent(name, notification, host->OwnUid()) : nullptr;
        if (object != nullptr) {
            ObjectSlot& slot = objects->Tables().Slot(object->slot);
            answer->shared.word = &slot.word;
            answer->shared.waiters = &slot.waiters;
            SlotWakes& wakes = WakesOf(slot);
            answer->shared.wakes = &wakes.wakes;
            if (wakes.readers.load() != 0) answer->shared.readerWakes = &slot.readerWakes;
            answer->shared.id = object->id;
        }
        answer->done.set_value(object != nullptr);
    });
    // The loop never waits for the kernel, so this wait ends unless the host is ending.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !done.get()) return false;
    out = answer->shared;
    return true;
}

void DeviceService::Release(std::uint64_t id) {
    Host* host = host_;
    host->Post([host, id] {
        if (auto* objects = host->FindService<ObjectManager>()) objects->Release(id);
    });
}

}  // namespace syshost
