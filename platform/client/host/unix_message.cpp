#include "platform/client/host/unix_message.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/client/host/syshost_protocol.h"

namespace syshost {
namespace {

// Fills the address for `path`; a path too long goes through /proc/self/fd/<folder fd>/<name>, with
// the folder descriptor kept open in `folder` while the address is used.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address, platform::UniqueFd& folder) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        folder.Reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return false;
        text = "/proc/self/fd/" + std::to_string(folder.Get()) + "/" + path.filename().string();
        if (text.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

}  // namespace

bool SendMessage(int socket, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds,
                 bool dontWait) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFds)];
    if (!fds.empty()) {
        if (fds.size() > kMaxMessageFds) return false;
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t sent = ::sendmsg(socket, &msg, flags);
        if (sent >= 0) return static_cast<std::size_t>(sent) == bytes.size();
        if (errno != EINTR) return false;
    }
}

namespace {

// One room for the largest record per thread, never cleared: only the bytes received are copied out,
// so a short message costs what it holds, not the largest one's size. A thread's own objects go
// before the program's statics at exit, and a static's destructor may still talk to the host: once
// the room is gone, such a call brings its own.
thread_local bool t_roomGone = false;
struct ReceiveRoom {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kMaxMessageBytes]};
    ~ReceiveRoom() { t_roomGone = true; }
};

}  // namespace

ReceiveResult ReceiveMessage(int socket, ReceivedMessage& message, bool dontWait) {
    std::unique_ptr<std::uint8_t[]> own;
    std::uint8_t* room = nullptr;
    if (t_roomGone) {
        own.reset(new std::uint8_t[kMaxMessageBytes]);
        room = own.get();
    } else {
        thread_local ReceiveRoom kept;
        room = kept.bytes.get();
    }
    message.bytes.clear();
    message.fds.clear();
    iovec iov{room, kMaxMessageBytes};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    for (;;) {
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (dontWait ? MSG_DONTWAIT : 0));
        if (got >= 0 || errno != EINTR) break;
    }
    if (got < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::Again : ReceiveResult::Error;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            message.fds.emplace_back(fd);
        }
    }
    if (got == 0) return ReceiveResult::Closed;
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return ReceiveResult::Error;
    message.bytes.assign(room, room + got);
    return ReceiveResult::Ok;
}

platform::UniqueFd ConnectSeqpacket(const std::filesystem::path& path, int connectTimeoutMs) {
    sockaddr_un address;
    platform::UniqueFd folder;
    if (!MakeAddress(path, address, folder)) return {};
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // A local connect waits (up to the send timeout) while the listener's queue is full.
    timeval limit{connectTimeoutMs / 1000, (connectTimeoutMs % 1000) * 1000};
    if (connectTimeoutMs >= 0 && ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return {};
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (errno != EINTR) return {};
    }
}

platform::UniqueFd ListenSeqpacket(const std::filesystem::path& path) {
    sockaddr_un address;
    platform::UniqueFd folder;
    if (!MakeAddress(path, address, folder)) return {};
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(fd.Get(), 128) != 0) return {};
    return fd;
}

}  // namespace syshost
