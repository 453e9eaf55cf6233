#include "testing/child_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace testing_support {
namespace {

enum class Reaped { Ended, Running, NoChild };

// Polls for the child's end until `bound`: the waits start short, so that a child that ends at once
// costs the test no time, and grow, so that a long wait costs no processor.
Reaped ReapWithin(pid_t child, std::chrono::milliseconds bound, int& status) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return Reaped::Ended;
        if (done < 0 && errno != EINTR) return Reaped::NoChild;
        const auto now = Clock::now();
        if (now >= deadline) return Reaped::Running;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

std::string Seconds(std::chrono::milliseconds bound) {
    return std::to_string(bound.count() / 1000) + "." + std::to_string(bound.count() % 1000 / 100) + " s";
}

}  // namespace

std::optional<int> WaitChildWithin(pid_t child, std::chrono::milliseconds bound) {
    int status = 0;
    switch (ReapWithin(child, bound, status)) {
        case Reaped::Ended:
            return status;
        case Reaped::NoChild:
            return std::nullopt;
        case Reaped::Running:
            break;
    }
    ::kill(child, SIGKILL);
    // A killed process ends at once unless it sleeps in the kernel beyond a signal's reach; even then
    // the test goes on (the test's guard kills what is left when the test process ends).
    ReapWithin(child, std::chrono::seconds(10), status);
    return std::nullopt;
}

int WaitForChild(pid_t child, const std::string& what, std::chrono::milliseconds bound) {
    int status = 0;
    switch (ReapWithin(child, bound, status)) {
        case Reaped::Ended:
            return status;
        case Reaped::NoChild:
            ADD_FAILURE() << "process " << child << " (" << what << ") is no child of this process to wait for";
            return W_EXITCODE(255, 0);
        case Reaped::Running:
            break;
    }
    ::kill(child, SIGKILL);
    const bool reaped = ReapWithin(child, std::chrono::seconds(10), status) == Reaped::Ended;
    ADD_FAILURE() << "process " << child << " (" << what << ") still ran after " << Seconds(bound) << ": killed"
                  << (reaped ? "" : ", and not ended even then");
    return reaped ? status : SIGKILL;  // the status of a process ended by SIGKILL
}

int StopChild(pid_t child, const std::string& what, int signal, std::chrono::milliseconds bound) {
    ::kill(child, signal);
    return WaitForChild(child, what, bound);
}

std::optional<char> ReadByteWithin(int fd, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1) return byte;
        if (got == 0 || errno != EINTR) return std::nullopt;
    }
}

}  // namespace testing_support
