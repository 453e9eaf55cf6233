#include "platform/com/com_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/client/host/unix_message.h"
#include "platform/com/com_protocol.h"

namespace platform::com {
namespace {

constexpr std::size_t kRoomSize = kMaxComMessage + 1;

// The thread's room, made once. At exit the thread's own objects go before the program's statics and
// exit handlers, which may still call a server (a proxy released by a global's destructor): once the
// room is gone, such a receive takes a room of the thread's own that stays to the end of the process,
// since its bytes are read after the receive returns.
thread_local bool t_roomGone = false;
thread_local std::uint8_t* t_lateRoom = nullptr;  // no destructor: outlives the thread's objects

struct Room {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kRoomSize);
    ~Room() { t_roomGone = true; }
};

std::uint8_t* ThreadRoom() {
    if (t_roomGone) {
        if (t_lateRoom == nullptr) t_lateRoom = new std::uint8_t[kRoomSize];
        return t_lateRoom;
    }
    thread_local Room room;
    return room.bytes.data();
}

}  // namespace

ChannelResult ReceiveOnChannel(int fd, const std::uint8_t*& data, std::size_t& size, std::vector<UniqueFd>* fds) {
    std::uint8_t* room = ThreadRoom();
    iovec iov{room, kRoomSize};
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
    data = room;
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
