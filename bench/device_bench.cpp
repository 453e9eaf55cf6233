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
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "testing/kernel_fixture.h"
#include "testing/kvecho_codes.h"
#include "testing/temp_root.h"

namespace {

void SeqpacketRoundTrip(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    pid_t partner = ::fork();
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
    char request[64] = {1}, answer[64];
    for (auto _ : state) {
        if (::send(pair[0], request, sizeof request, 0) != sizeof request ||
            ::recv(pair[0], answer, sizeof answer, 0) != sizeof answer)
            state.SkipWithError("socket failed");
    }
    ::close(pair[0]);
    ::waitpid(partner, nullptr, 0);
}

void DeviceIoControlRoundTrip(benchmark::State& state) {
    HANDLE device = CreateFileA(R"(\\.\KvEcho)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("KvEcho not opened");
        return;
    }
    char request[64] = {1}, answer[64];
    DWORD got = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(device, IOCTL_KVECHO_ECHO, request, sizeof request, answer, sizeof answer, &got,
                             nullptr))
            state.SkipWithError("DeviceIoControl failed");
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
    reporter.PrintRatio("DeviceIoControl round trip to the echo driver", "DeviceIoControlRoundTrip",
                        "SeqpacketRoundTrip", 1.5);
    platform::client::UnloadKernelDriver("KvEcho");
    benchmark::Shutdown();
    return bench::ExitCode();
}
