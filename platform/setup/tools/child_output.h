// What another user's programs write, made fit for root's terminal: control characters escaped over a
// stream that arrives in pieces, and the output streams of the child that became a root's owner, read
// without ever waiting on a pipe and shown with a bound.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace kavira_setup {

// Escapes control characters for a terminal over a stream of pieces: C0 controls (but the line's end
// and tab), DEL, the C1 controls in UTF-8 (0xC2 0x80-0x9F, shown by their code) and every byte that is
// no part of a well-formed UTF-8 sequence (a lone 0x9B, the 8-bit CSI, among them) become "\xHH". A
// UTF-8 sequence a piece ends inside is kept for the next piece, so that no cut lets one through.
class ControlEscaper {
public:
    // The piece as it may be shown; the start of a sequence it ends inside is kept back.
    std::string Feed(std::string_view bytes);
    // The end of the stream: what was kept back, each byte on its own.
    std::string Finish();

private:
    std::string pending_;
};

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
    ControlEscaper escaper_;
};

// Waits at most `waitMs` for any of the streams to have something, then reads those that have, and only
// those; false once all of them ended (after waiting `waitMs` all the same).
bool ShowReady(std::vector<ChildStream>& streams, int waitMs);

}  // namespace kavira_setup
