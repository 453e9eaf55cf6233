// The host's core: the event loop over its listening socket and peers, the dispatch of requests by
// kind to the services' handlers, deferred replies, timers, and the host's own end (stop request,
// root folder gone, idle). Single-threaded: handlers run one at a time on the loop's thread; other
// threads hand work over with Post.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.h"
#include "syshost/host_life.h"
#include "syshost/host_log.h"
#include "syshost/host_service.h"
#include "syshost/request_context.h"

namespace syshost {

// What one user may hold in the host at most (the root's owner and root are not limited): objects
// made, handles open, and descriptors the host keeps for the user (connections, mappings, pipe
// instances). Settings: $KAVIRA_SYSHOST_MAX_OBJECTS, _MAX_HANDLES, _MAX_DESCRIPTORS.
struct UserLimits {
    std::uint32_t objects = 16384;
    std::uint32_t handles = 65536;
    std::uint32_t descriptors = 1024;
};

struct UserUsage {
    std::uint32_t objects = 0;
    std::uint32_t handles = 0;
    std::uint32_t descriptors = 0;
};

struct HostOptions {
    std::filesystem::path root;
    UserLimits limits;
    // The host ends after this long without any connection (never when negative).
    std::int64_t idleMs = 30000;
    // How often it looks whether its root folder and socket are still there.
    std::int64_t watchMs = 500;
};

class Host {
public:
    using Handler = std::function<RequestResult(RequestContext&)>;
    using TimerId = std::uint64_t;

    Host(HostOptions options, platform::UniqueFd listener, HostLog& log);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void AddService(std::unique_ptr<HostService> service);
    template <typename T>
    T* FindService() {
        for (auto& s : services_)
            if (auto* found = dynamic_cast<T*>(s.get())) return found;
        return nullptr;
    }
    void Handle(Request kind, Handler handler);

    // Runs until Stop, the root goes, or the host idles out.
    void Run();
    void Stop() { running_ = false; }

    // Answers a deferred request; false when the peer has gone meanwhile.
    bool SendReply(PeerId peer, Reply reply);
    Peer* FindPeer(PeerId id);
    // The main connection of a process, by process id.
    Peer* FindProcess(pid_t pid);

    // Calls `callback` on the loop once `delayMs` have passed on the monotonic clock.
    TimerId AddTimer(std::int64_t delayMs, std::function<void()> callback);
    void CancelTimer(TimerId id);
    // Runs `work` on the loop's thread (safe from any thread).
    void Post(std::function<void()> work);
    // A plug-in served a client of its own: that counts as use (the idle time starts again), and while
    // `holding` (it has devices plugged) the host does not idle out. Safe from any thread; the last
    // call tells the plug-in's state.
    void NoteOutsideUse(bool holding);

    HostLog& Log() { return log_; }
    const HostOptions& Options() const { return options_; }
    uid_t OwnUid() const { return ownUid_; }

    // What the user holds now, and whether the limits apply to the user (not to the owner or root).
    UserUsage& Usage(uid_t uid) { return usage_[uid]; }
    bool Limited(uid_t uid) const { return uid != 0 && uid != ownUid_; }
    // Says once per user and kind that the user has reached a limit.
    void NoteLimit(uid_t uid, const char* what);

private:
    void Accept();
    void ReadPeer(PeerId id);
    void DropPeer(PeerId id);
    void Dispatch(Peer& peer, std::vector<std::uint8_t>& bytes, std::vector<platform::UniqueFd>& fds);
    RequestResult HandleCore(Request kind, RequestContext& context);
    bool Send(Peer& peer, Reply& reply);
    void RunTimers();
    void RunPosted();
    bool RootStillThere();
    std::int64_t NextWakeNs() const;

    // First made, last gone: the clients' word that this host lives.
    HostLife life_;
    HostOptions options_;
    platform::UniqueFd listener_;
    HostLog& log_;
    platform::UniqueFd epoll_;
    platform::UniqueFd wakeup_;
    bool running_ = true;
    uid_t ownUid_;
    struct stat rootStat_ {};
    struct stat socketStat_ {};

    std::vector<std::unique_ptr<HostService>> services_;
    std::unordered_map<std::uint32_t, Handler> handlers_;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    std::unordered_map<uid_t, UserUsage> usage_;
    std::map<std::pair<uid_t, std::string>, bool> limitsTold_;
    // Kept free so that a connection can still be taken (and closed) when descriptors run out.
    platform::UniqueFd spare_;
    PeerId nextPeerId_ = 1;
    std::vector<bool> processIndexUsed_;

    std::multimap<std::int64_t, TimerId> timerOrder_;
    std::unordered_map<TimerId, std::pair<std::int64_t, std::function<void()>>> timers_;
    TimerId nextTimerId_ = 1;

    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;

    std::int64_t lastActivityNs_;
    std::int64_t nextWatchNs_;
    // What plug-ins noted of their own clients (NoteOutsideUse, any thread): whether one holds the host,
    // and when one was last used.
    std::atomic<bool> outsideHold_{false};
    std::atomic<std::int64_t> outsideUseNs_{0};
};

}  // namespace syshost
