#include "simulator/usb/control_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/base/user_identity.h"
#include "simulator/control/control_protocol.h"

namespace sim::control {

ControlServer::ControlServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = path_.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (listenFd_ < 0 || stopFd_ < 0) {
        Stop();
        return false;
    }
    // A socket of the host's user left by a host that ended is stale; anything else in its place is
    // another user's, and stays: the server does not start.
    struct stat stale {};
    if (lstat(path.c_str(), &stale) == 0) {
        if (!S_ISSOCK(stale.st_mode) || stale.st_uid != geteuid()) {
            problem_ = path_.filename().string() + (S_ISSOCK(stale.st_mode) ? " belongs to uid " +
                                                                                  std::to_string(stale.st_uid)
                                                                            : " is not a socket");
            Stop();
            return false;
        }
        unlink(path.c_str());
    }
    // Privileged users may connect too: the server checks each peer's credentials, and the client
    // checks that the listener is the host.
    bound_ = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!bound_ || chmod(path.c_str(), 0666) != 0 || listen(listenFd_, 16) != 0) {
        Stop();
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    return true;
}

void ControlServer::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        std::uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) < 0) {
            // The thread still ends: the stop token is checked after every wake-up.
        }
        thread_.join();
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        // Only the socket this server made goes; whatever else stood there stays.
        if (bound_) unlink(path_.c_str());
        bound_ = false;
        listenFd_ = -1;
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
        stopFd_ = -1;
    }
}

bool ControlServer::PeerAllowed(std::uint32_t uid) { return uid == geteuid() || platform::IsPrivilegedUser(uid); }

void ControlServer::Serve(std::stop_token stop) {
    // Named, as every thread of the simulator is, so that a look at the host's threads (and the
    // benchmarks' counts of the road's wake-ups) tells the simulated hardware from the host.
    ::pthread_setname_np(::pthread_self(), "kvsim-control");
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ServeClient(fd);
        close(fd);
    }
}

void ControlServer::ServeClient(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
    bool allowed = PeerAllowed(peer.uid);
    timeval limit{kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::vector<char> buffer(kMaxMessage);
    // A client may send several requests on one connection; each message is one request.
    while (true) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        std::string reply = allowed ? handler_(std::string(buffer.data(), static_cast<std::size_t>(n)))
                                    : std::string("ERR access denied");
        if (reply.size() > kMaxMessage) reply.resize(kMaxMessage);
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || !allowed) return;
    }
}

}  // namespace sim::control
