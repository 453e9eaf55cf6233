#include "platform/com/com_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/client/unix_message.h"
#include "platform/com/com_protocol.h"

namespace platform::com {

ChannelResult ReceiveOnChannel(int fd, const std::uint8_t*& data, std::size_t& size, std::vector<UniqueFd>* fds) {
    thread_local std::vector<std::uint8_t> room(kMaxComMessage + 1);
    iovec iov{room.data(), room.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return ChannelResult::Error;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof passed);
            UniqueFd owned(passed);
            if (fds != nullptr) fds->push_back(std::move(owned));
        }
    }
    if (got == 0) return ChannelResult::Closed;
    if (msg.msg_flags & MSG_CTRUNC) return ChannelResult::TooLong;
    if (static_cast<std::size_t>(got) > kMaxComMessage || (msg.msg_flags & MSG_TRUNC)) return ChannelResult::TooLong;
    data = room.data();
    size = static_cast<std::size_t>(got);
    return ChannelResult::Ok;
}

bool SendOnChannel(int fd, const std::vector<std::uint8_t>& bytes, int passFd) {
    if (passFd >= 0) return syshost::SendMessage(fd, bytes, {passFd});
    ssize_t sent;
    do {
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

bool MakeChannelPair(UniqueFd& mine, UniqueFd& theirs) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    mine = UniqueFd(pair[0]);
    theirs = UniqueFd(pair[1]);
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kComSocketBuffer, sizeof kComSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kComSocketBuffer, sizeof kComSocketBuffer);
    }
    return true;
}

}  // namespace platform::com
