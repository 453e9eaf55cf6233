/*
 * Runs the life of a line's serving thread. StartServing makes the socket and the eventfd, hooks
 * the reader's output and starts the thread on the derived Serve; StopServing wakes and joins it
 * before the socket goes. Between the two, Wake interrupts the thread's poll from outside, and
 * PollTimeout bounds its sleep.
 */
#include "simulator/lines/sim_line_server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/clock.h"
#include "simulator/lines/seqpacket_listener.h"

namespace sim {

SimLineServer::SimLineServer(std::unique_ptr<SimReader> reader, std::filesystem::path path)
    : reader_(std::move(reader)), path_(std::move(path)) {}

SimLineServer::~SimLineServer() { StopServing(); }

bool SimLineServer::StartServing(unsigned mode, const std::string& note) {
    listen_ = ListenSeqpacket(path_, mode, problem_);
    wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!listen_ || !wake_) return false;
    // The serving thread sends what is due after each round itself: only other threads (the
    // control's keys and cards) need to wake it, or it would wake itself for ever.
    reader_->SetOutputListener([this] {
        if (std::this_thread::get_id() != servingThread_) Wake();
    });
    reader_->Note(note + " at " + path_.string());
    thread_ = std::jthread([this](std::stop_token stop) {
        servingThread_ = std::this_thread::get_id();
        Serve(stop);
    });
    return true;
}

void SimLineServer::StopServing() {
    if (thread_.joinable()) {
        thread_.request_stop();
        Wake();
        thread_.join();
    }
    reader_->SetOutputListener(nullptr);
    // Only a line that still listens removes the file: after a refused start the path may hold
    // another line's socket, and a second call finds listen_ empty.
    if (listen_) unlink(path_.c_str());
    listen_.Reset();
}

void SimLineServer::Wake() {
    std::uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
}

// One read takes the eventfd's whole count, so three Wakes before a poll cost a single round.
void SimLineServer::DrainWake() {
    std::uint64_t count;
    (void)!read(wake_.Get(), &count, sizeof count);
}

int SimLineServer::PollTimeout(std::optional<std::uint64_t> alsoDue) const {
    auto due = reader_->NextDueMs();
    if (alsoDue) due = due ? std::min(*due, *alsoDue) : *alsoDue;
    if (!due) return 1000;
    const std::uint64_t now = platform::GetClock().SteadyMs();
    // Overdue gives 0, checked first because the unsigned difference would wrap; 250 ms ahead
    // gives 250, and 5000 ms ahead gives 1000.
    return *due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*due - now, 1000));
}

}  // namespace sim
