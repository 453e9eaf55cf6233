// What another user's programs write, made fit for root's terminal: the output streams of the child
// that became a root's owner, read without ever waiting on a pipe, escaped and shown with a bound.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/printable.h"
#include "platform/base/unique_fd.h"

namespace kavira_setup {

// One output stream of a child whose writer is another user: read from its pipe (made non-blocking
// here) only when there is something, shown on `to` escaped, at most `limit` bytes of it, and a note
// once anything beyond that was left out. What comes after the limit is read and dropped, so that the
// writer never waits on a full pipe.
class ChildStream {
public:
    ChildStream(int fd, std::FILE* to, std::size_t limit);

    int Fd() const { return fd_.Get(); }
    bool Open() const { return fd_.Valid(); }
    // Reads what the pipe holds now, a bounded amount, and shows it; never waits. The pipe is closed
    // once it ended (every writer gone) or failed.
    void ReadReady();
    // Closes the pipe (whoever still holds its other end) and shows what was kept back.
    void End();

private:
    void Show(std::string_view bytes);
    void Cut();

    platform::UniqueFd fd_;
    std::FILE* to_;
    std::size_t limit_;
    std::size_t shown_ = 0;
    bool cut_ = false;
    platform::ControlEscaper escaper_;
};

// Waits at most `waitMs` for any of the streams to have something, then reads those that have, and only
// those; false once all of them ended (after waiting `waitMs` all the same).
bool ShowReady(std::vector<ChildStream>& streams, int waitMs);

}  // namespace kavira_setup
