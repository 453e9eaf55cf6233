/*
 * Serves named pipes as connected Unix socket pairs made by the host. Creating an instance sends
 * the server end back in the reply and keeps the client end in the instance until an open request
 * takes it, after which data passes between the two processes without the host. A word in a shared
 * slot moves from listening to connected to disconnected and back, and decides which instance may
 * be opened. Instances belong to the object manager, while a shared name record holds their ids,
 * the settings and the waiting peers, who are answered when an instance listens or their timer
 * runs out.
 */
#include "syshost/pipe_manager.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"

namespace syshost {
namespace {

// Directions are named from the server's side, so a client that reads needs the outbound bit and
// one that writes needs the inbound bit.
constexpr std::uint32_t kAccessInbound = 0x1;   // client to server
constexpr std::uint32_t kAccessOutbound = 0x2;  // server to client
constexpr std::uint32_t kFirstPipeInstance = 0x00080000;
constexpr std::uint32_t kTypeMessage = 0x4;
constexpr std::uint32_t kUnlimitedInstances = 255;
constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;
constexpr std::uint32_t kUseDefaultWait = 0;
constexpr std::size_t kMaxPipeName = 256;
// Pipe names under "user\<uid>\" are that user's folder: nobody else may create instances there.
constexpr char kUserFolder[] = "user\\";

// Expects a key already in lower case. For uid 100 the rest must start with "100\", so
// "user\100\a" passes and "user\1000\a" does not; the closing backslash tells the two apart.
bool MayCreateIn(const std::string& key, uid_t uid) {
    if (key.rfind(kUserFolder, 0) != 0) return true;
    std::string folder = key.substr(sizeof kUserFolder - 1);
    return folder.rfind(std::to_string(uid) + "\\", 0) == 0;
}

// Open accepts either a generic right or a specific data right as a wish to read or write.
constexpr std::uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericAll = 0x10000000;
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4;

}  // namespace

// Takes the id off the name's list but leaves the name in the map; Find removes it at the next
// lookup. The pipe pointer must be set before an instance can be destroyed.
PipeManager::PipeInstance::~PipeInstance() {
    auto& list = pipe->instances;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

void PipeManager::Attach(Host& host) {
    host_ = &host;
    // The handlers use this pointer without a null check, so the object manager must be there to
    // find when this service attaches.
    objects_ = host.FindService<ObjectManager>();
    host.Handle(Request::CreatePipe, [this](RequestContext& c) { return Create(c); });
    host.Handle(Request::OpenPipe, [this](RequestContext& c) { return Open(c); });
    host.Handle(Request::ListenPipe, [this](RequestContext& c) { return Listen(c); });
    host.Handle(Request::DisconnectPipe, [this](RequestContext& c) { return Disconnect(c); });
    host.Handle(Request::WaitPipe, [this](RequestContext& c) { return Wait(c); });
    host.Handle(Request::PipeClient, [this](RequestContext& c) { return Client(c); });
}

// Callers pass a lower-case key. A name without instances counts as absent, so the next Create
// starts afresh with its own settings.
std::shared_ptr<PipeManager::PipeName> PipeManager::Find(const std::string& key) {
    auto it = pipes_.find(key);
    if (it == pipes_.end()) return nullptr;
    if (it->second->instances.empty()) {
        // The last instance closed: the name is gone; whoever still waits for it times out.
        pipes_.erase(it);
        return nullptr;
    }
    return it->second;
}

// On failure both descriptors stay as they were, which lets Disconnect fail without harm to the
// current connection.
bool PipeManager::MakePair(const PipeName& pipe, platform::UniqueFd& server, platform::UniqueFd& client) {
    // SOCK_SEQPACKET keeps message boundaries; a byte pipe uses a plain stream.
    int type = (pipe.pipeMode & kTypeMessage) ? SOCK_SEQPACKET : SOCK_STREAM;
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return false;
    server.Reset(fds[0]);
    client.Reset(fds[1]);
    // Each end's send buffer carries one direction, with a floor of 4096: a requested 512 becomes
    // 4096, while 65536 stays. A refused size is ignored, since the pipe works without it.
    int out = static_cast<int>(std::max<std::uint32_t>(pipe.outSize, 4096));
    int in = static_cast<int>(std::max<std::uint32_t>(pipe.inSize, 4096));
    ::setsockopt(server.Get(), SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
    ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &in, sizeof in);
    return true;
}

// Both tests matter: the word gives the state, and the descriptor shows there is still an end to
// hand out.
bool PipeManager::Listening(PipeInstance& instance) {
    return instance.clientEnd.Valid() && objects_->Tables().Slot(instance.slot).word.load() == kPipeListening;
}

// Wakes everyone although one instance takes only one client; the others may get ERROR_PIPE_BUSY
// from Open and have to wait again.
void PipeManager::WakeWaiters(PipeName& pipe) {
    std::vector<Waiter> waiters;
    // Emptying the list first means no waiter can be answered twice from it.
    waiters.swap(pipe.waiters);
    for (const Waiter& waiter : waiters) {
        // A timer of 0 marks an endless wait. Any other must be cancelled, or it would send a
        // second reply later.
        if (waiter.timer != 0) host_->CancelTimer(waiter.timer);
        host_->SendReply(waiter.peer, Reply());
    }
}

RequestResult PipeManager::Create(RequestContext& context) {
    std::uint32_t handle = context.in.GetU32();
    std::uint32_t openMode = context.in.GetU32();
    std::uint32_t pipeMode = context.in.GetU32();
    std::uint32_t maxInstances = context.in.GetU32();
    std::uint32_t outSize = context.in.GetU32();
    std::uint32_t inSize = context.in.GetU32();
    std::uint32_t defaultTimeout = context.in.GetU32();
    auto scope = static_cast<AccessScope>(context.in.GetU32());
    std::string name = context.in.GetString();
    // This field is in the message only for this scope, so it must be read last and only then.
    const uid_t admitted = scope == AccessScope::CreatorAndUser ? context.in.GetU32() : 0;
    if (!context.in.Ok() || scope > AccessScope::CreatorAndUser) return Reply(ERROR_INVALID_PARAMETER);
    if (name.empty() || name.size() > kMaxPipeName) return Reply(ERROR_INVALID_NAME);
    if (maxInstances == 0 || maxInstances > kUnlimitedInstances || (openMode & 3) == 0)
        return Reply(ERROR_INVALID_PARAMETER);
    std::string key = platform::ToLowerCase(name);
    if (!MayCreateIn(key, context.peer.uid)) return Reply(ERROR_ACCESS_DENIED);
    // A further instance uses the settings of the existing name; the sizes, pipe mode, timeout and
    // scope in its own request are not applied.
    std::shared_ptr<PipeName> pipe = Find(key);
    if (pipe) {
        // Only the creator serves a pipe that admits one other user: that user is its client.
        const bool mayServe = pipe->scope == AccessScope::CreatorAndUser
                                  ? context.peer.uid == pipe->creatorUid
                                  : ObjectManager::MayOpen(pipe->scope, pipe->creatorUid, context.peer.uid);
        if (!mayServe || (openMode & kFirstPipeInstance))
            return Reply(ERROR_ACCESS_DENIED);
        // With a limit of 2 and two ids listed, a third instance is refused; 255 skips the check.
        if (pipe->maxInstances != kUnlimitedInstances && pipe->instances.size() >= pipe->maxInstances)
            return Reply(ERROR_PIPE_BUSY);
    } else {
        // The new record enters the map only after the instance is inserted, so a failure on the
        // way leaves no name behind.
        pipe = std::make_shared<PipeName>();
        pipe->key = key;
        pipe->openMode = openMode & 3;
        pipe->pipeMode = pipeMode;
        pipe->maxInstances = maxInstances;
        pipe->outSize = outSize;
        pipe->inSize = inSize;
        pipe->defaultTimeout = defaultTimeout == 0 ? 50 : defaultTimeout;
        pipe->scope = scope;
        pipe->admittedUid = admitted;
        pipe->creatorUid = context.peer.uid;
    }
    if (std::uint32_t error = objects_->CheckObjectQuota(context.peer.uid, true)) return Reply(error);
    auto instance = std::make_unique<PipeInstance>();
    instance->type = ObjectType::PipeInstance;
    instance->holdsDescriptor = true;
    // This scope covers the server's object and its slot. Who may connect is decided by the scope
    // in the name record.
    instance->scope = AccessScope::CreatorOnly;
    instance->creatorUid = context.peer.uid;
    // Set before the first step that can fail, because the destructor follows this pointer on
    // every early return.
    instance->pipe = pipe;
    instance->serverPid = context.peer.pid;
    instance->serverUid = context.peer.uid;
    platform::UniqueFd serverEnd;
    if (!MakePair(*pipe, serverEnd, instance->clientEnd)) return Reply(ERROR_NO_SYSTEM_RESOURCES);
    // The slot starts as listening, so a client can connect before the server sends its first
    // listen request.
    if (!objects_->Tables().Allocate(AccessScope::CreatorOnly, context.peer.uid, SlotKind::PipeInstance,
                                     kPipeListening, instance->slot))
        return Reply(ERROR_NO_SYSTEM_RESOURCES);
    instance->hasSlot = true;
    // Ownership moves to the object manager in the next call, so the plain pointer is taken
    // beforehand.
    PipeInstance* stored = instance.get();
    if (std::uint32_t error = objects_->Insert(context.peer, handle, std::move(instance)))
        return Reply(error);
    // The id is read only after Insert has succeeded, so the list never names an instance that was
    // refused.
    pipe->instances.push_back(stored->id);
    pipes_[key] = pipe;
    Reply reply;
    objects_->PutSlot(context.peer, *stored, reply);
    reply.ownedFds.push_back(std::move(serverEnd));
    WakeWaiters(*pipe);
    return reply;
}

// Checks the user, then the direction, then claims the first listening instance in creation order.
// An access of 0 asks for neither direction and gets an end with both shut.
RequestResult PipeManager::Open(RequestContext& context) {
    std::uint32_t access = context.in.GetU32();
    std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    std::shared_ptr<PipeName> pipe = Find(platform::ToLowerCase(name));
    if (!pipe) return Reply(ERROR_FILE_NOT_FOUND);
    bool wantsRead = (access & (kGenericRead | kGenericAll | kReadData)) != 0;
    bool wantsWrite = (access & (kGenericWrite | kGenericAll | kWriteData | kAppendData)) != 0;
    // A pipe of the default scope also lets everyone else read; one that admits a user lets that
    // user in.
    bool allowed = pipe->scope == AccessScope::CreatorAndUser
                       ? context.peer.uid == pipe->creatorUid || context.peer.uid == pipe->admittedUid
                       : ObjectManager::MayOpen(pipe->scope, pipe->creatorUid, context.peer.uid) ||
                             (pipe->scope == AccessScope::Default && !wantsWrite);
    if (!allowed) return Reply(ERROR_ACCESS_DENIED);
    // For an outbound-only pipe (mode 2), a read request passes and a write request is denied,
    // even for the creator.
    if ((wantsRead && !(pipe->openMode & kAccessOutbound)) ||
        (wantsWrite && !(pipe->openMode & kAccessInbound)))
        return Reply(ERROR_ACCESS_DENIED);
    for (std::uint64_t id : pipe->instances) {
        auto* instance = static_cast<PipeInstance*>(objects_->Find(id));
        if (instance == nullptr || !Listening(*instance)) continue;
        ObjectSlot& slot = objects_->Tables().Slot(instance->slot);
        std::uint32_t expected = kPipeListening;
        // The word is in shared memory, so it is claimed with one atomic exchange; if it changed
        // since the check, the next instance is tried.
        if (!slot.word.compare_exchange_strong(expected, kPipeConnected)) continue;
        WakeSlot(slot);
        // Leaves the instance without a client end, so it can't be opened again until Disconnect
        // makes a new pair.
        platform::UniqueFd end = std::move(instance->clientEnd);
        instance->clientPid = context.peer.pid;
        instance->clientUid = context.peer.uid;
        // The client end can do only what the client may: the kernel enforces it, not the client.
        if (!wantsWrite) ::shutdown(end.Get(), SHUT_WR);
        // Shutdown acts on the socket rather than the descriptor, so the limit holds even if the
        // client passes its end on.
        if (!wantsRead) ::shutdown(end.Get(), SHUT_RD);
        Reply reply;
        reply.message.PutU32(pipe->pipeMode);
        reply.message.PutU32(static_cast<std::uint32_t>(instance->serverPid));
        reply.message.PutU32(static_cast<std::uint32_t>(instance->serverUid));
        reply.ownedFds.push_back(std::move(end));
        return reply;
    }
    return Reply(ERROR_PIPE_BUSY);
}

// Reads the handle from the request, so it must be called before any later field is read. The type
// check is what makes the downcast valid.
PipeManager::PipeInstance* PipeManager::InstanceOfHandle(RequestContext& context) {
    std::uint32_t handle = context.in.GetU32();
    KernelObject* object = objects_->ObjectOfHandle(context.peer, handle);
    if (!context.in.Ok() || object == nullptr || object->type != ObjectType::PipeInstance) return nullptr;
    return static_cast<PipeInstance*>(object);
}

RequestResult PipeManager::Listen(RequestContext& context) {
    PipeInstance* instance = InstanceOfHandle(context);
    if (instance == nullptr) return Reply(ERROR_INVALID_HANDLE);
    auto& word = objects_->Tables().Slot(instance->slot).word;
    std::uint32_t expected = kPipeDisconnected;
    // Only a disconnected instance changes state; if it is already listening or connected, the
    // request succeeds and wakes nobody.
    if (word.compare_exchange_strong(expected, kPipeListening)) WakeWaiters(*instance->pipe);
    return Reply();
}

// Replaces the socket pair instead of reusing it, so the next client sees no leftover data. The
// server must switch to the end in the reply, and the instance takes no client until Listen.
RequestResult PipeManager::Disconnect(RequestContext& context) {
    PipeInstance* instance = InstanceOfHandle(context);
    if (instance == nullptr) return Reply(ERROR_INVALID_HANDLE);
    platform::UniqueFd serverEnd;
    if (!MakePair(*instance->pipe, serverEnd, instance->clientEnd)) return Reply(ERROR_NO_SYSTEM_RESOURCES);
    ObjectSlot& slot = objects_->Tables().Slot(instance->slot);
    slot.word.store(kPipeDisconnected);
    WakeSlot(slot);
    instance->clientPid = 0;
    instance->clientUid = 0;
    Reply reply;
    reply.ownedFds.push_back(std::move(serverEnd));
    return reply;
}

// The pid is 0 until a client connects and again after a disconnect.
RequestResult PipeManager::Client(RequestContext& context) {
    PipeInstance* instance = InstanceOfHandle(context);
    if (instance == nullptr) return Reply(ERROR_INVALID_HANDLE);
    Reply reply;
    reply.message.PutU32(static_cast<std::uint32_t>(instance->clientPid));
    reply.message.PutU32(static_cast<std::uint32_t>(instance->clientUid));
    return reply;
}

// Success means only that an instance was listening at that moment; another client may take it
// before the caller's Open.
RequestResult PipeManager::Wait(RequestContext& context) {
    std::uint32_t timeout = context.in.GetU32();
    std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    std::shared_ptr<PipeName> pipe = Find(platform::ToLowerCase(name));
    if (!pipe) return Reply(ERROR_FILE_NOT_FOUND);
    for (std::uint64_t id : pipe->instances) {
        auto* instance = static_cast<PipeInstance*>(objects_->Find(id));
        if (instance != nullptr && Listening(*instance)) return Reply();
    }
    if (timeout == kUseDefaultWait) timeout = pipe->defaultTimeout;
    Waiter waiter{context.peer.id, 0};
    if (timeout != kWaitForever) {
        PeerId peer = context.peer.id;
        // A weak pointer keeps a pending timer from holding a dead name in memory. The timeout
        // reply below is sent either way.
        std::weak_ptr<PipeName> weak = pipe;
        waiter.timer = host_->AddTimer(static_cast<std::int64_t>(timeout), [this, peer, weak] {
            if (auto p = weak.lock()) {
                auto& list = p->waiters;
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [peer](const Waiter& w) { return w.peer == peer; }),
                           list.end());
            }
            host_->SendReply(peer, Reply(ERROR_SEM_TIMEOUT));
        });
    }
    pipe->waiters.push_back(waiter);
    // No value means no reply yet: WakeWaiters or the timer answers the peer later.
    return std::nullopt;
}

}  // namespace syshost
