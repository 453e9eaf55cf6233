// One connection to the host: the process behind it as the kernel vouches for it (SO_PEERCRED), and
// what it said of itself in its hello (session, role). Services keep their per-process state keyed
// by the peer's id and drop it in their peer-gone hook.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/base/unique_fd.h"
#include "platform/client/host/syshost_protocol.h"

namespace syshost {

using PeerId = std::uint64_t;

struct Peer {
    PeerId id = 0;
    platform::UniqueFd fd;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool greeted = false;
    Role role = Role::Helper;
    std::uint32_t session = 0;
    // Main connections only: the index that marks this process's mutex ownership (1..65535).
    std::uint32_t processIndex = 0;
    // Main connections only: the process itself (a pidfd), which ends the connection's process state
    // when the process ends, even while a descriptor of the connection lives on in another process.
    platform::UniqueFd processFd;
};

// Whether a socket a process handed over as a channel of its own is one: a message socket whose
// other end the same process made.
inline bool IsChannelOf(int fd, const Peer& peer) {
    ucred cred{};
    socklen_t length = sizeof cred;
    int type = 0;
    socklen_t typeLength = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.pid == peer.pid &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace syshost
