// A thread's own channel to the system host, made on first use and made again for another root (the
// process changed KAVIRA_ROOT) or in a forked child, whose inherited descriptor is its parent's.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/base/current_ids.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"

namespace platform::client {

struct ThreadChannel {
    UniqueFd fd;
    std::string root;
    pid_t pid = 0;
};

// The channel's descriptor; `open` (returning a UniqueFd, empty on failure) makes a new one when there
// is none or it belongs to another root or process. -1 when none could be made.
template <typename Open>
int UseThreadChannel(ThreadChannel& channel, Open&& open) {
    pid_t pid = CurrentPid();
    if (channel.fd && channel.pid == pid && IsCurrentRoot(channel.root)) return channel.fd.Get();
    std::string root = RootFolder().string();
    channel.fd.Reset();
    channel.fd = open();
    if (!channel.fd) return -1;
    channel.root = root;
    channel.pid = pid;
    return channel.fd.Get();
}

}  // namespace platform::client
