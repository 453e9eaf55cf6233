// Device I/O against its raw Linux baseline, measured in the same run: a DeviceIoControl round trip
// to the test driver KvEcho in the root's system host (64 bytes in, 64 bytes out, buffered), against
// a 64-byte request and answer over a Unix SEQPACKET socket pair between two processes.
// Prints each time and the ratio to the baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "testing/kernel_fixture.h"
#include "testing/kvecho_codes.h"
#include "testing/temp_root.h"

namespace {

// A process that echoes every message of its end of a socket pair until the other end closes;
// returns the caller's end (-1 when none) and the partner's pid.
int StartEchoPartner(pid_t& partner) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    partner = ::fork();
    if (partner == 0) {
        ::close(pair[0]);
        char buffer[256];
        for (;;) {
            ssize_t got = ::recv(pair[1], buffer, sizeof buffer, 0);
            if (got <= 0) ::_exit(0);
            if (::send(pair[1], buffer, static_cast<size_t>(got), 0) != got) ::_exit(1);
        }
    }
    ::close(pair[1]);
    return pair[0];
}

bool SocketRoundTrip(int fd) {
    char request[64] = {1}, answer[64];
    return ::send(fd, request, sizeof request, 0) == sizeof request && ::recv(fd, answer, sizeof answer, 0) == sizeof answer;
}

bool EchoRoundTrip(HANDLE device) {
    char request[64] = {1}, answer[64];
    DWORD got = 0;
    return DeviceIoControl(device, IOCTL_KVECHO_ECHO, request, sizeof request, answer, sizeof answer, &got, nullptr) != 0;
}

void SeqpacketRoundTrip(benchmark::State& state) {
    pid_t partner = 0;
    const int fd = StartEchoPartner(partner);
    for (auto _ : state) {
        if (!SocketRoundTrip(fd)) state.SkipWithError("socket failed");
    }
    ::close(fd);
    ::waitpid(partner, nullptr, 0);
}

void DeviceIoControlRoundTrip(benchmark::State& state) {
    HANDLE device = CreateFileA(R"(\\.\KvEcho)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("KvEcho not opened");
        return;
    }
    for (auto _ : state) {
        if (!EchoRoundTrip(device)) state.SkipWithError("DeviceIoControl failed");
    }
    CloseHandle(device);
}

BENCHMARK(SeqpacketRoundTrip)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(DeviceIoControlRoundTrip)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    testing_support::RegisterDriverService("KvEcho", "kvecho");
    if (platform::client::LoadKernelDriver("KvEcho") != ERROR_SUCCESS) {
        std::fprintf(stderr, "the test driver KvEcho did not load\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The verdict from short rounds that time both roads in turn: the repetitions above run one road
    // after the other, and the machine's load between them moved their ratio more than its margin.
    {
        pid_t partner = 0;
        const int fd = StartEchoPartner(partner);
        HANDLE device =
            CreateFileA(R"(\\.\KvEcho)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (fd >= 0 && device != INVALID_HANDLE_VALUE) {
            const bench::RoundRatios rounds = bench::TimeInRounds([device] { return EchoRoundTrip(device); },
                                                                  [fd] { return SocketRoundTrip(fd); }, 101, 100);
            bench::PrintRounds("DeviceIoControl round trip to the echo driver", rounds, 100, 1.5);
        } else {
            std::printf("the rounds of the echo driver's ratio did not run: no device or no partner\n");
        }
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        if (fd >= 0) {
            ::close(fd);
            ::waitpid(partner, nullptr, 0);
        }
    }
    platform::client::UnloadKernelDriver("KvEcho");
    benchmark::Shutdown();
    return bench::ExitCode();
}
