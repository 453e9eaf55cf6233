#include "simulator/lines/sim_parallel_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "platform/base/clock.h"
#include "platform/serial/parallel_port_line.h"
#include "simulator/lines/seqpacket_listener.h"

namespace sim {

namespace {

// How long the serving thread looks for the host's next block after it answered one.
constexpr auto kNextBlockLook = std::chrono::microseconds(50);

// Whether the peer of a connection has closed it: its unread messages are read and dropped up to
// the end, or until nothing more is there while it is still open.
bool PeerClosed(int fd) {
    std::uint8_t message[platform::lpt::kMaxMessage];
    for (;;) {
        const ssize_t n = recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

bool SendMessage(int fd, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    Bytes message(1 + bytes.size());
    message[0] = kind;
    std::copy(bytes.begin(), bytes.end(), message.begin() + 1);
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

}  // namespace

SimParallelPort::SimParallelPort(const ReaderModel& model, std::filesystem::path devicePath)
    : SimLineServer(std::make_unique<SimReader>(model, /*cardEventsApart=*/false), std::move(devicePath)) {}

SimParallelPort::~SimParallelPort() { StopServing(); }

// The port is the host's: only its own user may connect (the driver runs in the host).
bool SimParallelPort::Start() { return StartServing(0600, "parallel port"); }

std::string SimParallelPort::Where() const { return path_.string(); }

bool SimParallelPort::ScriptFault(const std::string& fault) {
    std::istringstream in(fault);
    std::string word;
    in >> word;
    if (word == "clock-errors") {
        int level = -1, every = 5;
        if (!(in >> level) || level < 0 || level >= platform::lpt::kClockLevels) return false;
        if (in >> every && every < 1) return false;
        std::lock_guard lock(mutex_);
        clockErrorsAbove_ = level;
        clockErrorsEvery_ = every;
    } else if (word == "split-delay") {
        long ms = -1;
        if (!(in >> ms) || ms < 0 || ms > 60000) return false;
        std::lock_guard lock(mutex_);
        splitDelayMs_ = static_cast<std::uint32_t>(ms);
    } else if (word == "unplug-during-command") {
        std::lock_guard lock(mutex_);
        unplugOnCommand_ = true;
    } else if (word == "clear") {
        std::lock_guard lock(mutex_);
        clockErrorsAbove_ = -1;
        unplugOnCommand_ = false;
        splitDelayMs_ = 0;
        return reader_->ScriptFault(fault);
    } else {
        return reader_->ScriptFault(fault);
    }
    reader_->Note("port fault scripted: " + fault);
    return true;
}

bool SimParallelPort::SetPower(const std::string& part, bool on) {
    if (part == "printer") {
        printerOn_ = on;
    } else if (part == "reader") {
        // Switched off, the reader forgets everything; switched on, it waits for a resynchronisation.
        if (readerOn_ && !on) reader_->PowerCycle();
        readerOn_ = on;
    } else {
        return false;
    }
    reader_->Note("port: " + part + (on ? " on" : " off"));
    statusChanged_ = true;
    Wake();
    return true;
}

std::string SimParallelPort::State() const {
    std::string state = std::string("reader ") + (readerOn_ ? "on" : "off") + " printer " + (printerOn_ ? "on" : "off") +
                        " clock " + std::to_string(clockLevel_);
    if (gone_) state += " port gone";
    return state;
}

void SimParallelPort::SendStatus() {
    if (!driver_) return;
    const std::uint8_t lines = static_cast<std::uint8_t>((printerOn_ ? platform::lpt::kPrinterOn : 0) |
                                                         (readerOn_ ? platform::lpt::kReaderOn : 0));
    if (!SendMessage(driver_.Get(), platform::lpt::kStatus, std::span(&lines, 1))) driver_.Reset();
}

void SimParallelPort::GoAway() {
    reader_->Note("port: gone");
    gone_ = true;
    driver_.Reset();
    listen_.Reset();
    unlink(path_.c_str());
}

void SimParallelPort::Serve(std::stop_token stop) {
    unsigned sentBefore = blocksSent_;
    while (!stop.stop_requested()) {
        // A real port's far end does not sleep: right after the reader answered, the host's next
        // block (a command that follows, an acknowledgement) most often comes within microseconds,
        // and it is looked for before the thread sleeps. Not where recent looks found nothing.
        if (driver_ && blocksSent_ != sentBefore) {
            platform::LookAsLearnt(nextBlockLooks_, kNextBlockLook, [this] {
                pollfd one{driver_.Get(), POLLIN, 0};
                return poll(&one, 1, 0) > 0;
            });
        }
        sentBefore = blocksSent_;
        pollfd fds[3] = {{wake_.Get(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}, {driver_.Get(), POLLIN, 0}};
        poll(fds, 3, heldPiece_.empty() ? PollTimeout() : PollTimeout(heldDueMs_));
        if (fds[0].revents & POLLIN) DrainWake();
        if (listen_ && (fds[1].revents & POLLIN)) {
            platform::UniqueFd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            ucred peer{};
            socklen_t size = sizeof peer;
            // A driver that closed its end just before it connected again may not have been seen
            // to go yet: what it left unread is of no use now.
            if (fd && driver_ && PeerClosed(driver_.Get())) {
                reader_->Note("port: driver disconnected");
                driver_.Reset();
            }
            // One driver at a time, and only the host's.
            if (fd && !driver_ && getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                (peer.uid == geteuid() || peer.uid == 0)) {
                driver_ = std::move(fd);
                input_.clear();
                reader_->Note("port: driver connected");
                SendStatus();
            }
        }
        if (driver_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t message[platform::lpt::kMaxMessage];
            const ssize_t n = recv(driver_.Get(), message, sizeof message, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                reader_->Note("port: driver disconnected");
                driver_.Reset();
            } else if (n > 0) {
                switch (message[0]) {
                    case platform::lpt::kData:
                        TakeData(message + 1, static_cast<std::size_t>(n - 1));
                        break;
                    case platform::lpt::kReset:
                        reader_->Note("port: reset pulse");
                        reader_->PowerCycle();
                        input_.clear();
                        break;
                    case platform::lpt::kClock:
                        if (n == 2 && message[1] < platform::lpt::kClockLevels) {
                            clockLevel_ = message[1];
                            reader_->Note("port: clock level " + std::to_string(message[1]));
                        }
                        break;
                    default:
                        reader_->Note("port: unknown message dropped");
                }
            }
        }
        if (statusChanged_.exchange(false)) SendStatus();
        reader_->Poll();
        SendDue();
    }
}

void SimParallelPort::TakeData(const std::uint8_t* bytes, std::size_t count) {
    input_.insert(input_.end(), bytes, bytes + count);
    // Blocks by their length byte: NAD, PCB, LEN, INF, check byte.
    while (input_.size() >= 3 && input_.size() >= 4u + input_[2]) {
        const std::size_t size = 4u + input_[2];
        Bytes block(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(size));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(size));
        if (!readerOn_) continue;  // a reader switched off hears nothing
        bool unplug = false;
        {
            std::lock_guard lock(mutex_);
            if (unplugOnCommand_ && (block[1] & 0x80) == 0) {
                unplugOnCommand_ = false;
                unplug = true;
            }
        }
        if (unplug) {
            reader_->Note("port: the host's command arrived, the port goes (fault)");
            GoAway();
            return;
        }
        reader_->ReceiveBlock(block);
    }
}

void SimParallelPort::SendDue() {
    if (!heldPiece_.empty()) {
        if (platform::GetClock().SteadyMs() < heldDueMs_) return;  // blocks keep their order
        if (driver_ && !SendMessage(driver_.Get(), platform::lpt::kData, heldPiece_)) driver_.Reset();
        heldPiece_.clear();
    }
    while (auto output = reader_->TakeOutput()) {
        if (!driver_ || !readerOn_ || output->kind != ReaderOutput::Kind::kBlock) continue;
        Bytes block = std::move(output->bytes);
        ++blocksSent_;
        {
            std::lock_guard lock(mutex_);
            if (clockErrorsAbove_ >= 0 && clockLevel_ > clockErrorsAbove_ && blocksSent_ % clockErrorsEvery_ == 0) {
                // An INF byte (the check byte when there is none): the block keeps its length.
                const std::size_t at = block.size() > 4 ? 3 + blocksSent_ % (block.size() - 4) : block.size() - 1;
                block[at] ^= 0x5A;
                reader_->Note("port: block corrupted at clock level " + std::to_string(clockLevel_));
            }
        }
        std::uint32_t delay;
        {
            std::lock_guard lock(mutex_);
            delay = splitDelayMs_;
        }
        // A block crosses the port as the reader has it, whole: a block in pieces would wake the
        // driver's thread once for each. The split fault cuts it in two, where the count of blocks
        // says, and holds the second piece back.
        const std::size_t split = delay > 0 ? 1 + blocksSent_ % (block.size() - 1) : block.size();
        if (!SendMessage(driver_.Get(), platform::lpt::kData, std::span(block).first(split))) {
            driver_.Reset();
            continue;
        }
        if (delay > 0) {
            heldPiece_.assign(block.begin() + static_cast<std::ptrdiff_t>(split), block.end());
            heldDueMs_ = platform::GetClock().SteadyMs() + delay;
            return;
        }
    }
}

}  // namespace sim
