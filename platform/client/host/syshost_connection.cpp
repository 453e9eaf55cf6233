#include "platform/client/host/syshost_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/session_facts.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/host_life.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/table_map.h"
#include "platform/client/objects/handle_table.h"

namespace platform::client {

std::atomic<const std::uint32_t*> g_hostLife{nullptr};
std::atomic<std::uint32_t> g_processIndex{0};

namespace {

struct Connection {
    std::mutex mutex;
    UniqueFd fd;
    std::string root;
    pid_t pid = 0;
    std::vector<void*> mappings;
    // The views of host life words (host_life.h); kept, like the tables, while another thread may
    // still read one.
    std::vector<void*> lifeViews;
};

Connection& TheConnection() {
    static Connection* connection = new Connection();  // lives through exit
    return *connection;
}

// The main connection's descriptor (-1 while there is none) and how often the process has let go of
// a connection: a blocked call looks at both to learn that its host has gone.
std::atomic<int> g_hostFd{-1};
std::atomic<std::uint64_t> g_generation{1};

// A duplicate of the main connection's socket for the blocked calls to poll for its hang-up, with
// the generation it belongs to. Shared, so that a connection let go while a call polls it leaves
// that call a live descriptor (of a socket then shut down), never a number reused for another file.
// Its own lock, which nobody holds across a request.
struct HostWatch {
    std::mutex mutex;
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t generation = 0;
};

HostWatch& TheWatch() {
    static HostWatch* watch = new HostWatch();  // lives through exit
    return *watch;
}

void SetWatch(std::shared_ptr<const UniqueFd> fd, std::uint64_t generation) {
    HostWatch& watch = TheWatch();
    std::lock_guard lock(watch.mutex);
    watch.fd = std::move(fd);
    watch.generation = generation;
}

// The watch of the connection of `generation`; null when that connection is gone or has none.
std::shared_ptr<const UniqueFd> WatchOf(std::uint64_t generation) {
    HostWatch& watch = TheWatch();
    std::lock_guard lock(watch.mutex);
    if (watch.generation != generation || g_generation.load() != generation) return nullptr;
    return watch.fd;
}

// HostEndWord's word, and the process and connection its watching thread serves.
std::atomic<std::uint32_t> g_hostEnds{0};

struct EndWatcher {
    std::mutex mutex;
    pid_t pid = 0;
    std::uint64_t generation = 0;
};

EndWatcher& TheEndWatcher() {
    static EndWatcher* watcher = new EndWatcher();  // lives through exit
    return *watcher;
}

struct EndWatch {
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t generation;
};

// The thread that learns of the host's end for the process: it sleeps in poll on the watch until the
// connection hangs up (the host ended, or the process let go of the connection and shut it down),
// and then lets go of it, which changes g_hostEnds and wakes every wait of the process.
void* WatchHostEnd(void* argument) {
    const std::unique_ptr<EndWatch> watch(static_cast<EndWatch*>(argument));
    ::pthread_setname_np(::pthread_self(), "kv-host-end");
    pollfd pfd{watch->fd->Get(), POLLRDHUP, 0};
    for (;;) {
        const int rc = ::poll(&pfd, 1, -1);
        if (rc > 0 && pfd.revents != 0) break;
        if (rc < 0 && errno != EINTR) ::usleep(static_cast<useconds_t>(kHostCheckNs / 1000));
    }
    HostLost(watch->generation);
    // A program the host started ends with it, even when none of its calls is under way.
    syshost::EndIfStartingHostGone(RootFolder());
    return nullptr;
}

// Forgets the connection. The tables stay mapped when `unmap` is false, because another thread may
// still be inside a wait on them; they are only a little address space.
void ResetLocked(Connection& c, bool unmap) {
    g_generation.fetch_add(1);
    g_hostFd.store(-1);
    // The shut-down wakes every call polling the watch (and tells the host at once, which the close
    // alone would not while a watch is still open). Never in a forked child: the socket is its
    // parent's too, whose connection would end with it.
    if (c.fd && c.pid == CurrentPid()) ::shutdown(c.fd.Get(), SHUT_RDWR);
    SetWatch(nullptr, 0);
    c.fd.Reset();
    c.root.clear();
    g_processIndex.store(0);
    for (auto& table : g_tables) table.store(nullptr);
    for (auto& flags : g_tableFlags) flags.store(0);
    g_hostLife.store(nullptr);
    // The waits sleeping on the word of the host's end: woken, they find the connection gone.
    g_hostEnds.fetch_add(1);
    syshost::FutexWakeAllPrivate(&g_hostEnds);
    if (unmap) {
        for (void* base : c.mappings) ::munmap(base, 2 * syshost::kTableBytes);
        for (void* base : c.lifeViews) ::munmap(base, syshost::kHostLifeBytes);
        c.lifeViews.clear();
    }
    c.mappings.clear();
    HandleTable::Instance().DropHostBound();
}

// Why the host could not be reached, as the caller's error.
DWORD ConnectError(int error) {
    switch (error) {
        case EHOSTDOWN:
            return ERROR_SERVICE_NOT_ACTIVE;  // none runs, and this user may not start it
        case EPERM:
            return ERROR_ACCESS_DENIED;  // the socket is served by someone else than the root's owner
        case EACCES:
            return ERROR_ACCESS_DENIED;  // the root or a file of the host's in it is refused (see its log)
        default:
            return ERROR_PIPE_NOT_CONNECTED;
    }
}

// How long a program tries to reach its root's host while one ends and the next one starts: beyond a
// host's own start limit, so that a start that is slow on a loaded machine is waited for.
constexpr std::int64_t kReachHostNs = 15'000'000'000;

UniqueFd ConnectWithHello(const std::string& root, syshost::Role role, std::uint32_t& processIndex,
                          DWORD& error, UniqueFd* life = nullptr) {
    error = ERROR_PIPE_NOT_CONNECTED;
    // A host that is just ending holds its lock while the next one would start: that passes, so it is
    // tried again (each try starting a host when none runs) until a host answers or the bound is out.
    // A host that refused to start, one that accepted and closed without an answer (an ending one
    // closes its listener at once, so the next try finds the lock) or any other failure is told after
    // a few quick tries.
    const std::int64_t deadline = syshost::MonotonicNowNs() + kReachHostNs;
    useconds_t pauseUs = 1000;
    for (int quickTries = 0;;) {
        bool passing = false;
        UniqueFd fd = syshost::ConnectOrStart(root);
        if (!fd) {
            const int cause = errno;
            error = ConnectError(cause);
            if (error != ERROR_PIPE_NOT_CONNECTED) return {};
            passing = cause == EAGAIN;
        } else {
            syshost::MessageWriter hello(syshost::Request::Hello);
            hello.PutU32(syshost::kProtocolVersion)
                .PutU32(CurrentSessionId())
                .PutU32(static_cast<std::uint32_t>(role));
            syshost::ReceivedMessage answer;
            if (syshost::SendMessage(fd.Get(), hello.Bytes()) &&
                syshost::ReceiveMessage(fd.Get(), answer) == syshost::ReceiveResult::Ok) {
                syshost::MessageReader in(answer.bytes.data(), answer.bytes.size());
                error = in.GetU32();
                in.GetU32();
                processIndex = in.GetU32();
                if (!in.Ok() || error != 0) {
                    error = in.Ok() ? error : ERROR_PIPE_NOT_CONNECTED;
                    return {};
                }
                if (life != nullptr && !answer.fds.empty()) *life = std::move(answer.fds.front());
                return fd;
            }
            error = ERROR_PIPE_NOT_CONNECTED;
        }
        if (passing ? syshost::MonotonicNowNs() >= deadline : ++quickTries >= 5) return {};
        ::usleep(pauseUs);
        pauseUs = std::min<useconds_t>(pauseUs * 2, 50000);
    }
}

bool EnsureConnectedLocked(Connection& c, DWORD& error) {
    pid_t pid = CurrentPid();
    if (c.fd && c.pid == pid && IsCurrentRoot(c.root)) return true;
    std::string root = RootFolder().string();
    if (c.fd && c.pid != pid) {
        // A forked child shares the parent's socket: it must not speak on it, nor own its handles.
        // Closing the child's copy leaves the parent's connection as it is.
        c.fd.Reset();
        ResetLocked(c, false);
    }
    if (c.fd && c.root != root) ResetLocked(c, false);
    if (c.fd) return true;
    std::uint32_t index = 0;
    UniqueFd life;
    c.fd = ConnectWithHello(root, syshost::Role::Main, index, error, &life);
    if (!c.fd) return false;
    c.root = root;
    c.pid = pid;
    g_processIndex.store(index);
    g_hostFd.store(c.fd.Get());
    // Without a watch (no descriptor left for it) the blocked calls look at the connection now and then.
    UniqueFd watch(::fcntl(c.fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (watch) SetWatch(std::make_shared<const UniqueFd>(std::move(watch)), g_generation.load());
    // Sealed against shrinking, as the tables are: a look into it can never fault.
    struct stat lifeInfo {};
    const int seals = life ? ::fcntl(life.Get(), F_GET_SEALS) : -1;
    if (seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && ::fstat(life.Get(), &lifeInfo) == 0 &&
        static_cast<std::uint64_t>(lifeInfo.st_size) >= syshost::kHostLifeBytes) {
        void* view = ::mmap(nullptr, syshost::kHostLifeBytes, PROT_READ, MAP_SHARED, life.Get(), 0);
        if (view != MAP_FAILED) {
            c.lifeViews.push_back(view);
            g_hostLife.store(static_cast<const std::uint32_t*>(view), std::memory_order_release);
        }
    }
    // A program this host started learns of its end at once, to end with it (syshost_launcher.h).
    if (syshost::StartingHost(root) != 0) HostEndWord(g_generation.load());
    return true;
}

}  // namespace

UniqueFd HostReply::TakeFd() {
    if (nextFd_ >= message.fds.size()) return {};
    return std::move(message.fds[nextFd_++]);
}

void HostReply::Parse() {
    reader_ = syshost::MessageReader(message.bytes.data(), message.bytes.size());
    error = reader_.GetU32();
    lastError = reader_.GetU32();
    if (!reader_.Ok()) error = ERROR_INVALID_DATA;
    nextFd_ = 0;
}

bool CallHost(const syshost::MessageWriter& request, HostReply& reply, const std::vector<int>& fds) {
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD error = ERROR_PIPE_NOT_CONNECTED;
        if (!EnsureConnectedLocked(c, error)) {
            SetLastError(error);
            return false;
        }
        if (syshost::SendMessage(c.fd.Get(), request.Bytes(), fds) &&
            syshost::ReceiveMessage(c.fd.Get(), reply.message) == syshost::ReceiveResult::Ok) {
            reply.Parse();
            return true;
        }
        // The host went away: whatever this process held there is gone with it.
        ResetLocked(c, false);
    }
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return false;
}

bool CallHostBlocking(const syshost::MessageWriter& request, HostReply& reply) {
    std::uint32_t unused = 0;
    DWORD error = ERROR_PIPE_NOT_CONNECTED;
    UniqueFd fd = ConnectWithHello(RootFolder().string(), syshost::Role::Helper, unused, error);
    if (!fd) {
        SetLastError(error);
        return false;
    }
    if (!syshost::SendMessage(fd.Get(), request.Bytes()) ||
        syshost::ReceiveMessage(fd.Get(), reply.message) != syshost::ReceiveResult::Ok) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    reply.Parse();
    return true;
}

bool CallHostGranted(const syshost::MessageWriter& request, HostReply& reply, bool blocking) {
    if (!(blocking ? CallHostBlocking(request, reply) : CallHost(request, reply))) return false;
    if (reply.error != ERROR_SUCCESS) {
        SetLastError(reply.error);
        return false;
    }
    return true;
}

std::atomic<syshost::ObjectSlot*> g_tables[syshost::kMaxTables];
std::atomic<std::uint32_t> g_tableFlags[syshost::kMaxTables];

bool AcceptSlot(HostReply& reply, std::uint32_t& table, std::uint32_t& slot, std::uint64_t& objectId) {
    auto& in = reply.Fields();
    table = in.GetU32();
    slot = in.GetU32();
    objectId = in.GetU64();
    const std::uint32_t flags = in.GetU32();
    if (!in.Ok() || table >= syshost::kMaxTables || slot >= syshost::kTableSlots) return false;
    if (flags & syshost::kTableSent) {
        UniqueFd fd = reply.TakeFd();
        if (!fd) return false;
        // A table shorter than the layout would fault on the first look into it, and one that could
        // shrink later would fault on a look after that: its size must be sealed.
        struct stat status {};
        const int seals = ::fcntl(fd.Get(), F_GET_SEALS);
        if (::fstat(fd.Get(), &status) != 0 ||
            static_cast<std::uint64_t>(status.st_size) < syshost::kTableBytes || seals < 0 ||
            (seals & F_SEAL_SHRINK) == 0)
            return false;
        const bool readOnly = (flags & syshost::kTableReadOnly) != 0;
        // Who may write the table gets its wakes too, sealed the same way.
        UniqueFd wakesFd;
        if (!readOnly) {
            wakesFd = reply.TakeFd();
            if (!wakesFd || ::fstat(wakesFd.Get(), &status) != 0 ||
                static_cast<std::uint64_t>(status.st_size) < syshost::kTableBytes ||
                (::fcntl(wakesFd.Get(), F_GET_SEALS) & F_SEAL_SHRINK) == 0)
                return false;
        }
        void* base = syshost::MapTable(fd.Get(), readOnly ? -1 : wakesFd.Get(), readOnly);
        if (base == nullptr) return false;
        Connection& c = TheConnection();
        std::lock_guard lock(c.mutex);
        c.mappings.push_back(base);
        g_tableFlags[table].store(flags & (syshost::kTableReadOnly | syshost::kTableUncounted));
        g_tables[table].store(static_cast<syshost::ObjectSlot*>(base), std::memory_order_release);
    }
    return g_tables[table].load() != nullptr;
}

syshost::Take ChangeSlotThroughHost(HANDLE handle, syshost::SlotOp op, std::uint32_t owner) {
    syshost::MessageWriter request(syshost::Request::ChangeSlot);
    request.PutU32(HandleTable::ValueOf(handle)).PutU32(static_cast<std::uint32_t>(op)).PutU32(owner);
    HostReply reply;
    if (!CallHostGranted(request, reply)) return syshost::Take::Failed;
    const std::uint32_t taken = reply.Fields().GetU32();
    if (!reply.Fields().Ok() || taken > static_cast<std::uint32_t>(syshost::Take::Abandoned)) {
        SetLastError(ERROR_INVALID_DATA);
        return syshost::Take::Failed;
    }
    return static_cast<syshost::Take>(taken);
}

std::uint64_t HostGeneration() { return g_generation.load(); }

bool HostLost(std::uint64_t generation) {
    if (g_generation.load() != generation) return true;
    int fd = g_hostFd.load();
    if (fd < 0) return false;  // not connected yet: nothing to lose
    pollfd pfd{fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0)
        return g_generation.load() != generation;
    // The host has gone: so have this process's handles to its objects.
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    if (g_generation.load() == generation && c.fd.Get() == fd) ResetLocked(c, false);
    return true;
}

FdWait WaitFdOrHostLost(int fd, short events, std::uint64_t generation, std::int64_t deadlineNs, int cancelFd) {
    const std::shared_ptr<const UniqueFd> watch = WatchOf(generation);
    // A connection let go before the watch was taken has no watch: it is seen here, not a slice later.
    if (!watch && HostLost(generation)) return FdWait::HostLost;
    for (;;) {
        const std::int64_t now = syshost::MonotonicNowNs();
        const std::int64_t until = watch ? deadlineNs : std::min(deadlineNs, now + kHostCheckNs);
        int ms = -1;
        if (until != syshost::kNoDeadline)
            ms = until <= now ? 0 : static_cast<int>(std::min<std::int64_t>((until - now + 999'999) / 1'000'000, INT_MAX));
        pollfd pfds[3] = {{fd, events, 0}};
        nfds_t count = 1;
        const nfds_t watchAt = watch ? count++ : 0;
        if (watch) pfds[watchAt] = {watch->Get(), POLLRDHUP, 0};
        const nfds_t cancelAt = cancelFd >= 0 ? count++ : 0;
        if (cancelFd >= 0) pfds[cancelAt] = {cancelFd, POLLIN, 0};
        const int rc = ::poll(pfds, count, ms);
        if (rc > 0 && pfds[0].revents != 0) return FdWait::Ready;
        if (rc > 0 && cancelAt != 0 && pfds[cancelAt].revents != 0) return FdWait::Cancelled;
        if (HostLost(generation)) return FdWait::HostLost;
        // The connection hung up (HostLost then sees it too): never poll a hang-up again and again.
        if (rc > 0 && watchAt != 0 && pfds[watchAt].revents != 0) return FdWait::HostLost;
        if (rc == 0 && syshost::MonotonicNowNs() >= deadlineNs) return FdWait::Deadline;
    }
}

std::atomic<std::uint32_t>* HostEndWord(std::uint64_t generation) {
    EndWatcher& watcher = TheEndWatcher();
    std::lock_guard lock(watcher.mutex);
    const pid_t pid = CurrentPid();
    if (watcher.pid == pid && watcher.generation == generation) return &g_hostEnds;
    std::shared_ptr<const UniqueFd> fd = WatchOf(generation);
    if (!fd) return nullptr;
    auto watch = std::make_unique<EndWatch>(EndWatch{std::move(fd), generation});
    // A thread of the library's own: no signal of the program's is ever delivered to it.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return nullptr;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, 256 * 1024);
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attributes, WatchHostEnd, watch.get());
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return nullptr;
    watch.release();
    watcher.pid = pid;
    watcher.generation = generation;
    return &g_hostEnds;
}

void DisconnectHost() {
    Connection& c = TheConnection();
    std::lock_guard lock(c.mutex);
    ResetLocked(c, true);
}

}  // namespace platform::client
