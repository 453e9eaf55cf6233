/*
 * Serves exchanges and card events to several local clients from one thread, which polls the
 * listener, the wake-up descriptor and the clients together. A request goes through TakeMessage
 * into the reader, and Flush carries the answer back to the client recorded in waiting_. A failed
 * read or send empties the client's descriptor, and Serve later erases the entry through Drop.
 * Other threads change only silent_ and the reader, then rely on the wake-up.
 */
#include "simulator/lines/sim_keyboard_line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/clock.h"
#include "simulator/lines/keyboard_line_protocol.h"
#include "simulator/lines/seqpacket_listener.h"

namespace sim {

namespace {

// A client that does not read fails the send at once instead of stalling the line for the others,
// and a closed one gives an error rather than SIGPIPE.
bool SendMessage(int fd, const Bytes& message) {
    return send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

}  // namespace

SimKeyboardLine::SimKeyboardLine(const ReaderModel& model, std::filesystem::path socketPath)
    : SimLineServer(SimReader::ForExchanges(model), std::move(socketPath)) {}

SimKeyboardLine::~SimKeyboardLine() { StopServing(); }

bool SimKeyboardLine::Start() { return StartServing(0666, "keyboard line"); }

std::string SimKeyboardLine::Where() const { return "dev/" + path_.filename().string(); }

bool SimKeyboardLine::ScriptFault(const std::string& fault) {
    if (fault == "silence" || fault == "speak") {
        silent_ = fault == "silence";
        reader_->Note("line fault: " + fault);
        Wake();
        return true;
    }
    return reader_->ScriptFault(fault);
}

void SimKeyboardLine::Serve(std::stop_token stop) {
    bool wasSilent = false;
    while (!stop.stop_requested()) {
        std::vector<pollfd> fds{{listen_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        for (const Client& c : clients_) fds.push_back({c.fd.Get(), POLLIN, 0});
        poll(fds.data(), fds.size(), PollTimeout());
        if (fds[1].revents & POLLIN) DrainWake();
        // A line that speaks again has dropped the exchange it swallowed.
        if (wasSilent && !silent_) waiting_ = -1;
        wasSilent = silent_;
        // Backwards, because Drop erases: removing client 1 of 0 to 2 shifts only client 2,
        // already handled. New connections are accepted after this loop, since they have no entry
        // in fds yet.
        for (std::size_t i = clients_.size(); i-- > 0;) {
            const short events = fds[2 + i].revents;
            if (events & POLLIN) TakeMessage(clients_[i]);
            // A host that sends a request and hangs up at once can show both events in one round:
            // its exchange starts, then Drop ends it.
            if ((events & (POLLHUP | POLLERR)) || !clients_[i].fd) Drop(i);
        }
        if (fds[0].revents & POLLIN) {
            platform::UniqueFd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) clients_.push_back({std::move(fd), false});
        }
        reader_->Poll();
        // Needed in each round: output caused by this thread's own calls does not wake it, so it
        // would otherwise sit until the next event or timeout.
        Flush(true);
    }
}

void SimKeyboardLine::Drop(std::size_t index) {
    if (clients_[index].fd.Get() == waiting_ || (!clients_[index].fd && waiting_ == -2)) {
        // The host that waited is gone: its dialogue ends with it, so the next one need not wait,
        // and its answer goes nowhere.
        reader_->TimeOutDialogue();
        waiting_ = -1;
        // Empties the reader now, as another client's request later in the same round could set
        // waiting_ again and receive this answer. Card changes still reach the watchers.
        Flush(false);
    }
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SimKeyboardLine::TakeMessage(Client& client) {
    // The extra byte lets a message over kMaxMessage be told from one that just fits.
    std::uint8_t buffer[kbline::kMaxMessage + 1];
    const ssize_t n = recv(client.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // Once closed, the client can no longer be matched by its descriptor number, so -2
            // marks it for Drop.
            if (client.fd.Get() == waiting_) waiting_ = -2;  // Drop ends its dialogue
            client.fd.Reset();
        }
        return;
    }
    auto request = kbline::ParseRequest(std::span(buffer, static_cast<std::size_t>(n)));
    if (!request) {
        reader_->Note("line: malformed message of " + std::to_string(n) + " bytes refused");
        SendMessage(client.fd.Get(), {kbline::kRefused, kbline::kRefusedMalformed});
        return;
    }
    if (request->kind == kbline::kWatchCards) {
        client.watching = true;
        SendMessage(client.fd.Get(), {kbline::kCardState, static_cast<std::uint8_t>(reader_->HasCard() ? 1 : 0)});
        return;
    }
    // Holds until the answer is sent, the host leaves or a silent line speaks again; even the
    // waiting client's own second request is refused. Watch requests are handled above, so they
    // work during an exchange.
    if (waiting_ >= 0) {
        SendMessage(client.fd.Get(), {kbline::kRefused, kbline::kRefusedBusy});
        return;
    }
    waiting_ = client.fd.Get();
    if (silent_) {
        reader_->Note("line: exchange swallowed (silence)");
        return;
    }
    reader_->Exchange(request->dad, request->command);
}

void SimKeyboardLine::Flush(bool answers) {
    while (auto output = reader_->TakeOutput()) {
        if (output->kind == ReaderOutput::Kind::kCardEvent) {
            Bytes message{kbline::kCardChange, output->bytes[0]};
            for (Client& c : clients_)
                if (c.watching && c.fd && !SendMessage(c.fd.Get(), message)) c.fd.Reset();
        } else if (output->kind == ReaderOutput::Kind::kUnitAnswer && answers && waiting_ >= 0) {
            Bytes message{kbline::kAnswer};
            message.insert(message.end(), output->bytes.begin(), output->bytes.end());
            for (Client& c : clients_)
                if (c.fd.Get() == waiting_ && !SendMessage(c.fd.Get(), message)) c.fd.Reset();
            // Cleared even if the send failed, so the next request is accepted; a further answer
            // with nobody waiting is taken from the reader and discarded.
            waiting_ = -1;
        }
    }
}

}  // namespace sim
