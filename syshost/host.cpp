#include "syshost/host.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/user_identity.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/object_slot.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"

namespace syshost {
namespace {

constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeupTag = ~0ull;
// The end of a main connection's process: the peer's id with this bit.
constexpr std::uint64_t kProcessEndBit = 1ull << 62;

void EpollAdd(int epoll, int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

Host::Host(HostOptions options, platform::UniqueFd listener, HostLog& log)
    : options_(std::move(options)),
      listener_(std::move(listener)),
      log_(log),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ownUid_(::getuid()),
      processIndexUsed_(kMaxProcessIndex + 1, false) {
    spare_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EpollAdd(epoll_.Get(), listener_.Get(), kListenerTag);
    EpollAdd(epoll_.Get(), wakeup_.Get(), kWakeupTag);
    ::stat(options_.root.c_str(), &rootStat_);
    ::stat(SocketPath(options_.root).c_str(), &socketStat_);
    lastActivityNs_ = MonotonicNowNs();
    nextWatchNs_ = lastActivityNs_ + options_.watchMs * 1'000'000;
}

Host::~Host() {
    // Connections close before the services that may still hold per-peer state.
    peers_.clear();
    services_.clear();
}

void Host::AddService(std::unique_ptr<HostService> service) {
    services_.push_back(std::move(service));
    services_.back()->Attach(*this);
}

void Host::Handle(Request kind, Handler handler) {
    handlers_[static_cast<std::uint32_t>(kind)] = std::move(handler);
}

Peer* Host::FindPeer(PeerId id) {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

Peer* Host::FindProcess(pid_t pid) {
    for (auto& [id, peer] : peers_)
        if (peer->role == Role::Main && peer->pid == pid) return peer.get();
    return nullptr;
}

Host::TimerId Host::AddTimer(std::int64_t delayMs, std::function<void()> callback) {
    const std::int64_t deadlineNs = MonotonicNowNs() + delayMs * 1'000'000;
    TimerId id = nextTimerId_++;
    timers_[id] = {deadlineNs, std::move(callback)};
    timerOrder_.emplace(deadlineNs, id);
    return id;
}

void Host::CancelTimer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    auto range = timerOrder_.equal_range(it->second.first);
    for (auto o = range.first; o != range.second; ++o)
        if (o->second == id) {
            timerOrder_.erase(o);
            break;
        }
    timers_.erase(it);
}

void Host::Post(std::function<void()> work) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeup_.Get(), &one, sizeof one);
    (void)ignored;
}

std::int64_t Host::NextWakeNs() const {
    std::int64_t next = nextWatchNs_;
    if (!timerOrder_.empty()) next = std::min(next, timerOrder_.begin()->first);
    return next;
}

void Host::Run() {
    log_.Line("syshost listening in %s", options_.root.c_str());
    epoll_event events[32];
    while (running_) {
        std::int64_t waitNs = NextWakeNs() - MonotonicNowNs();
        int waitMs =
            waitNs <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(waitNs / 1'000'000 + 1, 60000));
        int count = ::epoll_wait(epoll_.Get(), events, 32, waitMs);
        if (count < 0 && errno != EINTR) {
            log_.Line("epoll_wait failed: errno %d", errno);
            break;
        }
        for (int i = 0; i < count && running_; ++i) {
            std::uint64_t tag = events[i].data.u64;
            if (tag == kListenerTag)
                Accept();
            else if (tag == kWakeupTag)
                RunPosted();
            else if ((tag & kProcessEndBit) != 0)
                DropPeer(tag & ~kProcessEndBit);
            else
                ReadPeer(tag);
        }
        RunTimers();
        std::int64_t now = MonotonicNowNs();
        if (now >= nextWatchNs_) {
            nextWatchNs_ = now + options_.watchMs * 1'000'000;
            if (!RootStillThere()) {
                log_.Line("root folder or socket gone: ending");
                break;
            }
            const std::int64_t lastUse = std::max(lastActivityNs_, outsideUseNs_.load(std::memory_order_relaxed));
            if (options_.idleMs >= 0 && peers_.empty() && !outsideHold_.load(std::memory_order_relaxed) &&
                now - lastUse > options_.idleMs * 1'000'000) {
                log_.Line("no client for %lld ms: ending", static_cast<long long>(options_.idleMs));
                break;
            }
        }
    }
    // Nobody more is let in while the services wind down: a program that comes now is refused at once
    // and starts (or waits for) the next host, rather than waiting unanswered for this one's end.
    listener_.Reset();
    log_.Line("syshost ends");
}

bool Host::RootStillThere() {
    struct stat now {};
    if (::stat(options_.root.c_str(), &now) != 0 || now.st_ino != rootStat_.st_ino ||
        now.st_dev != rootStat_.st_dev)
        return false;
    if (::stat(SocketPath(options_.root).c_str(), &now) != 0 || now.st_ino != socketStat_.st_ino)
        return false;
    return true;
}

void Host::RunTimers() {
    std::int64_t now = MonotonicNowNs();
    while (!timerOrder_.empty() && timerOrder_.begin()->first <= now) {
        TimerId id = timerOrder_.begin()->second;
        timerOrder_.erase(timerOrder_.begin());
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        auto callback = std::move(it->second.second);
        timers_.erase(it);
        callback();
    }
}

void Host::RunPosted() {
    std::uint64_t count;
    ssize_t ignored = ::read(wakeup_.Get(), &count, sizeof count);
    (void)ignored;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postedMutex_);
        work.swap(posted_);
    }
    for (auto& w : work) w();
}

void Host::NoteLimit(uid_t uid, const char* what) {
    if (limitsTold_.emplace(std::make_pair(uid, std::string(what)), true).second)
        log_.Line("uid %u reached its limit of %s", static_cast<unsigned>(uid), what);
}

void Host::Accept() {
    for (;;) {
        int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if ((errno != EMFILE && errno != ENFILE) || !spare_) return;
            // Out of descriptors: the waiting connection is taken and closed with the spare one, or
            // the listener would stay readable and the loop spin.
            spare_.Reset();
            platform::UniqueFd refused(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            ucred cred{};
            socklen_t length = sizeof cred;
            const bool known = refused && ::getsockopt(refused.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
            const bool taken = static_cast<bool>(refused);
            refused.Reset();
            spare_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            // Whoever keeps connecting while descriptors are short pays for the line.
            log_.UserLine(known ? cred.uid : static_cast<uid_t>(-1), "out of descriptors: a connection was refused");
            if (!taken) return;
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->fd.Reset(fd);
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) continue;
        UserUsage& usage = Usage(cred.uid);
        if (Limited(cred.uid) && usage.descriptors >= options_.limits.descriptors) {
            NoteLimit(cred.uid, "descriptors");
            continue;  // the connection closes: the caller learns the host is not there for it
        }
        ++usage.descriptors;
        peer->pid = cred.pid;
        peer->uid = cred.uid;
        peer->gid = cred.gid;
        peer->id = nextPeerId_++;
        EpollAdd(epoll_.Get(), fd, peer->id);
        peers_[peer->id] = std::move(peer);
        lastActivityNs_ = MonotonicNowNs();
    }
}

void Host::ReadPeer(PeerId id) {
    ReceivedMessage message;  // one for the whole burst: its buffer is reused
    for (;;) {
        Peer* peer = FindPeer(id);
        if (peer == nullptr) return;
        ReceiveResult result = ReceiveMessage(peer->fd.Get(), message, true);
        if (result == ReceiveResult::Again) return;
        if (result != ReceiveResult::Ok) {
            DropPeer(id);
            return;
        }
        Dispatch(*peer, message.bytes, message.fds);
        if (!running_) return;
    }
}

void Host::NoteOutsideUse(bool holding) {
    // Only the idle check reads these, on the loop's own time: noting a use wakes nobody (a simulated
    // card's insertion woke the loop for nothing else).
    outsideHold_.store(holding, std::memory_order_relaxed);
    outsideUseNs_.store(MonotonicNowNs(), std::memory_order_relaxed);
}

void Host::DropPeer(PeerId id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    std::unique_ptr<Peer> peer = std::move(it->second);
    peers_.erase(it);
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, peer->fd.Get(), nullptr);
    if (peer->processFd) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, peer->processFd.Get(), nullptr);
    --Usage(peer->uid).descriptors;
    if (peer->greeted) {
        for (auto& service : services_) service->OnPeerGone(*peer);
    }
    if (peer->processIndex != 0) processIndexUsed_[peer->processIndex] = false;
    lastActivityNs_ = MonotonicNowNs();
}

void Host::Dispatch(Peer& peer, std::vector<std::uint8_t>& bytes, std::vector<platform::UniqueFd>& fds) {
    MessageReader in(bytes.data(), bytes.size());
    auto kind = static_cast<Request>(in.GetU32());
    RequestContext context{*this, peer, in, fds};
    RequestResult reply;
    if (!peer.greeted && kind != Request::Hello) {
        log_.UserLine(peer.uid, "pid %d: request 0x%x before hello; dropped", static_cast<int>(peer.pid),
                      static_cast<unsigned>(kind));
        DropPeer(peer.id);
        return;
    }
    if (kind == Request::Hello || kind == Request::Stop || kind == Request::Info || kind == Request::Processes) {
        reply = HandleCore(kind, context);
    } else if (auto it = handlers_.find(static_cast<std::uint32_t>(kind)); it != handlers_.end()) {
        reply = it->second(context);
    } else {
        reply.emplace(ERROR_NOT_SUPPORTED);
    }
    if (!in.Ok() && reply && reply->message.Bytes().size() >= 4) {
        // A request cut short is refused whatever the handler made of it.
        reply.emplace(ERROR_INVALID_PARAMETER);
    }
    if (reply && !Send(peer, *reply)) DropPeer(peer.id);
}

RequestResult Host::HandleCore(Request kind, RequestContext& context) {
    Peer& peer = context.peer;
    if (kind == Request::Hello) {
        std::uint32_t version = context.in.GetU32();
        std::uint32_t session = context.in.GetU32();
        auto role = static_cast<Role>(context.in.GetU32());
        if (!context.in.Ok() || version != kProtocolVersion || peer.greeted ||
            (role != Role::Main && role != Role::Helper && role != Role::Control))
            return Reply(ERROR_INVALID_PARAMETER);
        peer.greeted = true;
        peer.role = role;
        peer.session = session;
        if (role == Role::Main) {
            for (std::uint32_t i = 1; i <= kMaxProcessIndex; ++i)
                if (!processIndexUsed_[i]) {
                    processIndexUsed_[i] = true;
                    peer.processIndex = i;
                    break;
                }
            if (peer.processIndex == 0) return Reply(ERROR_NO_SYSTEM_RESOURCES);
            // What the process holds goes when it ends, whoever keeps a descriptor of this connection
            // (a child it forked): its end is watched beside the connection.
            peer.processFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
            if (!peer.processFd) return Reply(ERROR_NO_SYSTEM_RESOURCES);
            EpollAdd(epoll_.Get(), peer.processFd.Get(), peer.id | kProcessEndBit);
        }
        Reply reply;
        reply.message.PutU32(peer.processIndex).PutU32(static_cast<std::uint32_t>(::getpid()));
        // A process learns from this word that the host ended, without asking (host_life.h).
        if (role == Role::Main && life_.ReadOnlyFd() >= 0) reply.fds.push_back(life_.ReadOnlyFd());
        return reply;
    }
    if (kind == Request::Info) {
        Reply reply;
        reply.message.PutU32(static_cast<std::uint32_t>(::getpid()));
        return reply;
    }
    if (kind == Request::Processes) {
        // A process runs in this root when it speaks to this host; the kernel vouches for its id and
        // its user. Each caller learns of the processes it may see: the host's own user, root and the
        // root's privileged users of all of them, everyone else of his own alone.
        const bool seesAll = peer.uid == ownUid_ || peer.uid == 0 || platform::IsPrivilegedUser(peer.uid);
        std::vector<std::uint32_t> pids;
        for (const auto& [id, other] : peers_)
            if (other->greeted && other->role == Role::Main && (seesAll || other->uid == peer.uid))
                pids.push_back(static_cast<std::uint32_t>(other->pid));
        Reply reply;
        reply.message.PutU32(static_cast<std::uint32_t>(pids.size()));
        for (std::uint32_t pid : pids) reply.message.PutU32(pid);
        return reply;
    }
    // Stop: the host's own user or root only.
    if (peer.uid != ownUid_ && peer.uid != 0) return Reply(ERROR_ACCESS_DENIED);
    log_.Line("stop requested by pid %d", static_cast<int>(peer.pid));
    Reply reply;
    Send(peer, reply);
    running_ = false;
    return std::nullopt;
}

bool Host::Send(Peer& peer, Reply& reply) {
    std::vector<int> fds = reply.fds;
    for (auto& owned : reply.ownedFds) fds.push_back(owned.Get());
    // Never block the loop on a peer that does not read its answers: such a peer is dropped.
    return SendMessage(peer.fd.Get(), reply.message.Bytes(), fds, true);
}

bool Host::SendReply(PeerId id, Reply reply) {
    Peer* peer = FindPeer(id);
    if (peer == nullptr) return false;
    if (!Send(*peer, reply)) {
        DropPeer(id);
        return false;
    }
    return true;
}

}  // namespace syshost
