/*
 * Drains a child's pipes for a caller that polls. ShowReady polls the streams still open and calls
 * ReadReady on those with events; ReadReady passes each chunk to Show, which applies the limit,
 * escapes and writes. End closes the pipe and flushes the escaper, and ShowReady then skips that
 * stream.
 */
#include "platform/setup/tools/child_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kavira_setup {

ChildStream::ChildStream(int fd, std::FILE* to, std::size_t limit) : fd_(fd), to_(to), limit_(limit) {
    // Only this end: the writer's end stays as it was, so that the child's writes wait as they would.
    if (fd_) ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
}

void ChildStream::Show(std::string_view bytes) {
    // The limit counts raw bytes, before escaping: with a limit of 4, a first read of "abcdef"
    // gives room 4 and take 4, and the other two bytes only bring the note.
    const std::size_t room = limit_ - std::min(limit_, shown_);
    const std::size_t take = std::min(room, bytes.size());
    std::string text = escaper_.Feed(bytes.substr(0, take));
    shown_ += take;
    if (take < bytes.size() && !cut_) {
        cut_ = true;
        // A sequence the limit split is flushed here, so that its bytes come before the note.
        text += escaper_.Finish();
        text += "\nkavira-setup: (more output of the root's owner left out)\n";
    }
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
    }
}

void ChildStream::ReadReady() {
    // A bounded amount each time, so that a writer without end keeps no caller here.
    for (int reads = 0; fd_ && reads < 16; ++reads) {
        char bytes[4096];
        const ssize_t got = ::read(fd_.Get(), bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            End();
            return;
        }
        Show(std::string_view(bytes, static_cast<std::size_t>(got)));
    }
}

void ChildStream::End() {
    fd_.Reset();
    if (const std::string rest = escaper_.Finish(); !rest.empty()) {
        std::fwrite(rest.data(), 1, rest.size(), to_);
        std::fflush(to_);
    }
}

bool ShowReady(std::vector<ChildStream>& streams, int waitMs) {
    std::vector<pollfd> polled;
    std::vector<ChildStream*> open;
    for (auto& stream : streams)
        if (stream.Open()) {
            polled.push_back({stream.Fd(), POLLIN, 0});
            open.push_back(&stream);
        }
    if (polled.empty()) {
        // Without this sleep, a caller looping until a child exits would spin once its pipes
        // closed.
        if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return false;
    }
    if (::poll(polled.data(), polled.size(), waitMs) <= 0) return true;
    // Any event counts, not only POLLIN: a bare hangup must reach read, whose 0 closes the stream.
    for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents != 0) open[i]->ReadReady();
    return true;
}

}  // namespace kavira_setup
