/*
 * Talks to the reader over a local packet socket, where each send or receive carries one whole
 * message. After Connect, Exchange sends a command and calls Receive until an answer, a refusal or
 * the end of its time, while Watch only sends its request and leaves the replies to the caller's
 * own Receive calls. ExchangeBoundMs works out from the command bytes a time that suits Exchange's
 * bound.
 */
#include "standins/kbcore/kb_line_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/base/root.h"

namespace standin {

namespace {

constexpr int kPlainBoundMs = 5000;
constexpr int kMarginMs = 5000;
constexpr int kDefaultEntrySeconds = 15;

// The listener must be the root folder's owner (whose host serves the line) or root.
bool ListenerIsRootOwner(int fd) {
    // For a connecting socket the kernel reports the credentials the peer had when it called
    // listen, so the other side cannot choose them. If either lookup fails, the answer is no.
    ucred peer{};
    socklen_t size = sizeof peer;
    struct stat folder {};
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        stat(platform::RootFolder().c_str(), &folder) != 0)
        return false;
    return peer.uid == folder.st_uid || peer.uid == 0;
}

}  // namespace

bool KbLineClient::Connect() {
    // The old connection goes first, so a failed attempt leaves the client disconnected.
    fd_.Reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (platform::RootFolder() / "dev" / sim::kbline::kDeviceName).string();
    // A path of exactly the array's size is refused too, since the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    // A socket somebody else put in the root hears no command and no PIN.
    if (!ListenerIsRootOwner(fd.Get())) return false;
    // Kept only after the owner check; on the earlier returns the local descriptor closes itself.
    fd_ = std::move(fd);
    return true;
}

std::optional<sim::kbline::Reply> KbLineClient::Receive(int waitMs, bool& gone) {
    gone = false;
    if (!fd_) {
        gone = true;
        return std::nullopt;
    }
    // Fixed once, so interrupted polls and empty reads do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_.Get(), POLLIN, 0};
        // With no time left, poll still runs with 0 and picks up a message that is already queued.
        const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready == 0) return std::nullopt;
        if (ready < 0) {
            if (errno == EINTR) continue;
            gone = true;
            return std::nullopt;
        }
        // One byte beyond the longest message, so an overlong one is not cut to a length that
        // looks allowed.
        std::uint8_t buffer[sim::kbline::kMaxMessage + 1];
        const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A closed peer (0), a receive error and an unreadable message all end up as no reply, and
        // so as gone.
        auto reply = n > 0 ? sim::kbline::ParseReply(std::span(buffer, static_cast<std::size_t>(n))) : std::nullopt;
        if (!reply) gone = true;
        return reply;
    }
}

KbLineClient::Result KbLineClient::Exchange(std::uint8_t dad, std::span<const std::uint8_t> command,
                                            std::uint8_t& unit, Bytes& answer, int boundMs) {
    if (!fd_) return Result::kGone;
    const Bytes message = sim::kbline::ExchangeMessage(dad, command);
    if (message.size() > sim::kbline::kMaxMessage) return Result::kMalformed;
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and could end the process
    // instead of giving kGone.
    if (send(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return Result::kGone;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool gone = false;
        // Each round gets only what remains of the one deadline, so skipped card messages cannot
        // stretch the exchange.
        auto reply = Receive(static_cast<int>(std::max<long>(left.count(), 0)), gone);
        if (gone) return Result::kGone;
        if (!reply) return Result::kTimedOut;
        if (reply->kind == sim::kbline::kAnswer) {
            unit = reply->value;
            answer = std::move(reply->answer);
            return Result::kOk;
        }
        if (reply->kind == sim::kbline::kRefused)
            return reply->value == sim::kbline::kRefusedBusy ? Result::kBusy : Result::kMalformed;
        // Card messages belong to a watch: not on this connection; skipped.
    }
}

bool KbLineClient::Watch() {
    const std::uint8_t message = sim::kbline::kWatchCards;
    return fd_ && send(fd_.Get(), &message, 1, MSG_NOSIGNAL) == 1;
}

int ExchangeBoundMs(std::span<const std::uint8_t> command) {
    if (command.size() < 4 || command[0] != 0x20) return kPlainBoundMs;
    int entries = 0;
    switch (command[1]) {
        case 0x18:  // PERFORM VERIFICATION
        case 0x16:  // INPUT
            entries = 1;
            break;
        case 0x19:  // MODIFY VERIFICATION: old PIN, new PIN, again
            entries = 3;
            break;
        case 0x12:  // REQUEST ICC and EJECT ICC wait only with a time of their own
        case 0x15:
            entries = 0;
            break;
        default:
            return kPlainBoundMs;
    }
    // Tag 80 in the data: the time in seconds, one byte or two high first.
    int seconds = -1;
    if (command.size() > 5) {
        // Data starts after the length byte at index 4, and the end is clamped to the bytes really
        // there. For 20 12 01 01 03 80 01 0A the end is 8 and tag 80 gives 10 seconds, so the
        // bound is 15000 ms.
        std::size_t at = 5, end = std::min<std::size_t>(command.size(), 5 + command[4]);
        while (at + 2 <= end) {
            const std::uint8_t tag = command[at], length = command[at + 1];
            // A value running past the end stops the scan; a time found before it still counts.
            if (at + 2 + length > end) break;
            if (tag == 0x80 && (length == 1 || length == 2))
                seconds = length == 1 ? command[at + 2] : command[at + 2] << 8 | command[at + 3];
            at += 2 + length;
        }
    }
    // Here 0 is a stated time and gives the margin alone; -1 means no tag was found.
    if (entries == 0) return seconds < 0 ? kPlainBoundMs : seconds * 1000 + kMarginMs;
    // For PIN entries a missing or zero time takes the default: MODIFY VERIFICATION without tag 80
    // gets 3 * 15 * 1000 + 5000 = 50000 ms.
    if (seconds <= 0) seconds = kDefaultEntrySeconds;
    return entries * seconds * 1000 + kMarginMs;
}

}  // namespace standin
