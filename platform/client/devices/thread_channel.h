// A thread's own channel to the system host, made on first use and made again for another root (the
// process changed KAVIRA_ROOT) or in a forked child, whose inherited descriptor is its parent's.
// At exit a thread's own objects go before the program's statics, whose destructors may still call
// the host (a reader closed by its library): such a late call brings a channel of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/base/current_ids.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"

namespace platform::client {

struct ThreadChannel {
    // gone: set when the thread's record goes, a flag that outlives it (a thread-local bool, which
    // has no destructor), for the calls that come later on the thread.
    explicit ThreadChannel(bool* goneFlag = nullptr) : gone(goneFlag) {}
    ThreadChannel(const ThreadChannel&) = delete;
    ThreadChannel& operator=(const ThreadChannel&) = delete;

    UniqueFd fd;
    std::string root;
    pid_t pid = 0;
    bool* gone = nullptr;
    ~ThreadChannel() {
        if (gone != nullptr) *gone = true;
    }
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
