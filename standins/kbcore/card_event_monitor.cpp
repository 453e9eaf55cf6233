#include "standins/kbcore/card_event_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "platform/client/objects/synch.h"
#include "standins/kbcore/kb_line_client.h"

namespace standin {

namespace {

constexpr int kFirstStateMs = 5000;

}  // namespace

CardEventMonitor::~CardEventMonitor() {
    std::lock_guard lock(mutex_);
    StopNow();
}

bool CardEventMonitor::Running() {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

bool CardEventMonitor::Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        ++users_;
        return true;
    }
    KbLineClient line;
    if (!line.Connect() || !line.Watch()) return false;
    bool gone = false;
    auto state = line.Receive(kFirstStateMs, gone);
    if (!state || state->kind != sim::kbline::kCardState) return false;
    // No access list: the events are the calling user's alone. Events another user made first are
    // not opened for us (the platform refuses them), so the monitor does not run.
    changed_ = CreateEventA(nullptr, TRUE, FALSE, kCardMonitorEventName);
    status_ = CreateEventA(nullptr, TRUE, FALSE, kCardStatusEventName);
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (changed_ == nullptr || status_ == nullptr || !wake_) {
        StopNow();
        return false;
    }
    if (state->value) SetEvent(status_);
    else ResetEvent(status_);
    line_.Reset(dup(line.Fd()));
    users_ = 1;
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> prepared = ready->get_future();
    thread_ = std::jthread([this, ready](std::stop_token stop) {
        PrepareThread();
        ready->set_value();
        Run(stop);
    });
    // The last Stop may come from a library's unload, under the dynamic loader's lock; the thread's
    // first host call then (which makes its per-thread records and so takes that lock) would wait
    // for the unload that waits for the thread. So the thread makes them before Start returns.
    prepared.wait_for(std::chrono::milliseconds(kFirstStateMs));
    return true;
}

void CardEventMonitor::Stop() {
    std::lock_guard lock(mutex_);
    if (users_ > 0 && --users_ > 0) return;
    StopNow();
}

void CardEventMonitor::StopNow() {
    if (thread_.joinable()) {
        thread_.request_stop();
        std::uint64_t one = 1;
        (void)!write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    users_ = 0;
    line_.Reset();
    wake_.Reset();
    if (changed_ != nullptr) CloseHandle(changed_);
    if (status_ != nullptr) CloseHandle(status_);
    changed_ = status_ = nullptr;
}

void CardEventMonitor::PrepareThread() {
    if (HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        SetEvent(probe);
        WaitForSingleObject(probe, 0);
        ResetEvent(probe);
        CloseHandle(probe);
    }
}

void CardEventMonitor::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{line_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        std::uint8_t buffer[sim::kbline::kMaxMessage + 1];
        const ssize_t n = recv(line_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        auto reply = n > 0 ? sim::kbline::ParseReply(std::span(buffer, static_cast<std::size_t>(n))) : std::nullopt;
        if (!reply) {
            // The line went: no card can be in a reader that is not there; the change is told.
            if (WaitForSingleObject(status_, 0) == WAIT_OBJECT_0) {
                ResetEvent(status_);
                SetEvent(changed_);
            }
            return;
        }
        if (reply->kind != sim::kbline::kCardChange && reply->kind != sim::kbline::kCardState) continue;
        // The state first, so whoever the change wakes reads the new state.
        if (reply->value) SetEvent(status_);
        else ResetEvent(status_);
        if (reply->kind == sim::kbline::kCardChange) SetEvent(changed_);
    }
}

}  // namespace standin
