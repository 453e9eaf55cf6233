// The system host's fast paths against their raw Linux baselines, measured in the same run:
// - an event set in one process waking a wait in another, round trip, against an eventfd ping-pong
//   between two processes, both pairs on one CPU;
// - an uncontended acquire and release of a named mutex, against a process-shared robust pthread
//   mutex in shared memory.
// Prints each time and the ratio to its baseline.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/client/objects/synch.h"
#include "testing/temp_root.h"

namespace {

// A flag in memory shared with the forked partner: set when the partner is to end.
std::atomic<int>* SharedStopFlag() {
    void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (memory) std::atomic<int>(0);
}

// Keeps a ping-pong's two processes on one CPU (the forked partner inherits it) while it lives: the
// figure is then the calls and the switch between the two processes. Left to the scheduler, the pair
// is now on one CPU, now on two, and a wake of an idle CPU (tens of microseconds in a virtual
// machine) costs many times the round trip itself, so which way a run went decided its figure, for
// the baseline as for the event.
class OneCpu {
public:
    OneCpu() {
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        int cpu = ::sched_getcpu();
        if (cpu < 0 || !CPU_ISSET(cpu, &saved_)) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

void EventfdPingPong(benchmark::State& state) {
    OneCpu cpu;
    int ping = ::eventfd(0, EFD_CLOEXEC);
    int pong = ::eventfd(0, EFD_CLOEXEC);
    pid_t partner = ::fork();
    if (partner == 0) {
        std::uint64_t value;
        for (;;) {
            if (::read(ping, &value, sizeof value) != sizeof value || value > 1) ::_exit(0);
            value = 1;
            if (::write(pong, &value, sizeof value) != sizeof value) ::_exit(1);
        }
    }
    std::uint64_t one = 1, value;
    for (auto _ : state) {
        if (::write(ping, &one, sizeof one) != sizeof one ||
            ::read(pong, &value, sizeof value) != sizeof value)
            state.SkipWithError("eventfd failed");
    }
    std::uint64_t stop = 2;
    if (::write(ping, &stop, sizeof stop) != sizeof stop) ::kill(partner, SIGKILL);
    ::waitpid(partner, nullptr, 0);
    ::close(ping);
    ::close(pong);
}

void NamedEventPingPong(benchmark::State& state) {
    // Made before the pinning: a host that these start keeps every CPU.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "bench_ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "bench_pong");
    OneCpu cpu;
    std::atomic<int>* stop = SharedStopFlag();
    pid_t partner = ::fork();
    if (partner == 0) {
        // The forked partner is a process of its own: it connects and opens the events by name.
        HANDLE in = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "bench_ping");
        HANDLE out = OpenEventA(EVENT_MODIFY_STATE, FALSE, "bench_pong");
        if (in == nullptr || out == nullptr) ::_exit(1);
        for (;;) {
            if (WaitForSingleObject(in, INFINITE) != WAIT_OBJECT_0 || stop->load()) ::_exit(0);
            SetEvent(out);
        }
    }
    for (auto _ : state) {
        SetEvent(ping);
        // Blocking like the baseline's read: no time-out to arm.
        if (WaitForSingleObject(pong, INFINITE) != WAIT_OBJECT_0) state.SkipWithError("no answer");
    }
    stop->store(1);
    SetEvent(ping);
    ::waitpid(partner, nullptr, 0);
    ::munmap(stop, 4096);
    CloseHandle(ping);
    CloseHandle(pong);
}

void RobustPthreadMutex(benchmark::State& state) {
    void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* mutex = static_cast<pthread_mutex_t*>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attributes);
    for (auto _ : state) {
        pthread_mutex_lock(mutex);
        pthread_mutex_unlock(mutex);
    }
    pthread_mutex_destroy(mutex);
    ::munmap(memory, 4096);
}

void NamedMutex(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "MTX_CTDATA_USB01");
    for (auto _ : state) {
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) state.SkipWithError("not acquired");
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

// Each figure is the median of several runs.
BENCHMARK(EventfdPingPong)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(NamedEventPingPong)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(RobustPthreadMutex)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(NamedMutex)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("event round trip between two processes", "NamedEventPingPong", "EventfdPingPong",
                        1.5);
    reporter.PrintRatio("uncontended named mutex acquire + release", "NamedMutex", "RobustPthreadMutex",
                        3.0);
    benchmark::Shutdown();
    return bench::ExitCode();
}
