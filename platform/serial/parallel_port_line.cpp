/*
 * Connects to the port's socket and exchanges whole messages with it, each led by a kind byte. Two
 * descriptors work together: the socket carries the traffic, and an eventfd lets another thread
 * end a blocked Wait. Wait polls both and leaves the reading to Take, which never blocks.
 */
#include "platform/serial/parallel_port_line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::lpt {

bool ParallelPortLine::Open(const std::string& path) {
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0))
        return false;  // a port somebody else serves hears nothing of the reader's traffic
    // Made before fd_ is set, so an open line has its wake descriptor.
    wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return false;
    fd_ = std::move(fd);
    return true;
}

void ParallelPortLine::Close() {
    fd_.Reset();
    wake_.Reset();
}

bool ParallelPortLine::Send(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    if (!fd_ || bytes.size() + 1 > kMaxMessage) return false;
    std::uint8_t message[kMaxMessage];
    message[0] = kind;
    if (!bytes.empty()) std::memcpy(message + 1, bytes.data(), bytes.size());
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = send(fd_.Get(), message, bytes.size() + 1, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size() + 1);
}

ParallelPortLine::Got ParallelPortLine::Wait(int waitMs, std::vector<std::uint8_t>& message, bool watchPort) {
    if (!fd_) return Got::kGone;
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {fd_.Get(), POLLIN, 0}};
    const int ready = poll(fds, watchPort ? 2 : 1, waitMs);
    // An interrupted poll lands here as well, so kNothing can come before waitMs is over.
    if (ready <= 0) return Got::kNothing;
    // One read sets the counter back to zero, so several Wakes end a single Wait.
    if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!read(wake_.Get(), &count, sizeof count);
    }
    // A hang-up also goes to Take, which hands out messages still queued before it reports kGone.
    if (!watchPort || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return Got::kNothing;
    return Take(message);
}

ParallelPortLine::Got ParallelPortLine::Take(std::vector<std::uint8_t>& message) {
    if (!fd_) return Got::kGone;
    // The content counts only with kMessage; on the later returns the vector keeps this full size.
    message.resize(kMaxMessage);
    const ssize_t n = recv(fd_.Get(), message.data(), message.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Got::kNothing;
    if (n <= 0) return Got::kGone;
    message.resize(static_cast<std::size_t>(n));
    return Got::kMessage;
}

// A Wake with no Wait running is kept in the counter and ends the next one.
void ParallelPortLine::Wake() {
    if (!wake_) return;
    std::uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
}

}  // namespace platform::lpt
