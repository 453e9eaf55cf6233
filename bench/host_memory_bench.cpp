// The system host's memory under disturbances: simulated USB readers plugged and unplugged, and
// reader-holding clients killed, a thousand times each (or as many as given), eight readers or
// clients at a time, with the host's resident size and threads after every tenth of them; then a
// reader plugged and unplugged a quarter as many times while a client is busy on each of eight
// others, with the host's open files of the registry store beside its size. Its baseline is the
// host's own size once warmed up: what each disturbance leaves behind shows as growth over the
// second half of the run (where the host kept its number of threads: a thread the host's pools start
// brings its stack at once), which must level off: at most 1 KB per plug/unplug and per killed client,
// and under the load no more store files at the end than before it, or the line says OVER. The
// simulated readers run inside the host and keep their last lines of log each, and the host keeps
// the module memory of the last readers that left (both bounded): that part fills up and then stays.
// Usage: host_memory_bench [cycles] [clients]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/install_library.h"
#include "bench/verdict.h"
#include "common/cardaccess/ctapi_dll.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/client/host/syshost_admin.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"

namespace {

constexpr WORD kPortUsb1 = 52;
constexpr int kClientReadyMs = 20000;
// Readers plugged, and clients killed, together in each round.
constexpr int kBatch = 8;

// The resident size of a process in kB, from its status file; 0 when it cannot be read.
long ResidentKb(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The number of threads of a process.
long Threads(std::uint32_t pid) {
    std::error_code ec;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// The reader library where an installation puts it, from which the loader takes it by name.
bool InstallReaderLibrary() { return bench::InstallLibrary(KVBENCH_LIBRARY_FOLDER, "librdrlink32.so"); }

// A client as a reader's holder is: the reader library loaded, the USB reader at `port` opened; says
// so on `readyFd` and waits to be killed.
int Client(int readyFd, WORD port) {
    CCtapiDll dll;
    if (!dll.Load("rdrlink32.dll", TRUE) || dll.Init(1, port) != 0) return 1;
    const char ready = 1;
    if (::write(readyFd, &ready, 1) != 1) return 1;
    for (;;) ::pause();
}

// A client busy on its reader: as Client, then GET STATUS again and again until it is killed.
int BusyClient(int readyFd, WORD port) {
    CCtapiDll dll;
    if (!dll.Load("rdrlink32.dll", TRUE) || dll.Init(1, port) != 0) return 1;
    const char ready = 1;
    if (::write(readyFd, &ready, 1) != 1) return 1;
    for (;;) {
        BYTE command[] = {0x20, 0x13, 0x01, 0x80, 0x00};
        BYTE answer[64];
        BYTE dad = 1, sad = 2;
        WORD length = sizeof answer;
        if (dll.GetDataEntry()(dll.GetCtn(), &dad, &sad, static_cast<WORD>(sizeof command), command, &length,
                               answer) != 0)
            return 1;
    }
}

struct Started {
    pid_t pid;
    int fd;
};

// Starts one client per reader (busy ones with `busy`) and waits until each holds its reader. False
// when one never got there; the clients started are in `started` either way.
bool StartClients(int count, bool busy, std::vector<Started>& started) {
    for (int i = 0; i < count; ++i) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) break;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::fcntl(pipe[1], F_SETFD, 0);
            const std::string fd = std::to_string(pipe[1]);
            const std::string port = std::to_string(kPortUsb1 + i);
            ::execl("/proc/self/exe", "host_memory_bench", busy ? "--busy" : "--client", fd.c_str(),
                    port.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe[1]);
        if (pid < 0) {
            ::close(pipe[0]);
            break;
        }
        started.push_back({pid, pipe[0]});
    }
    bool ready = static_cast<int>(started.size()) == count;
    for (const Started& client : started) {
        pollfd wait{client.fd, POLLIN, 0};
        char byte = 0;
        ready = ready && ::poll(&wait, 1, kClientReadyMs) == 1 && ::read(client.fd, &byte, 1) == 1;
    }
    return ready;
}

void Kill(std::vector<Started>& started) {
    for (const Started& client : started) ::kill(client.pid, SIGKILL);
    for (const Started& client : started) {
        ::waitpid(client.pid, nullptr, 0);
        ::close(client.fd);
    }
    started.clear();
}

// Starts one client per reader, waits until each holds its reader and kills them all. False when one
// never got there.
bool KillClients(int count) {
    std::vector<Started> started;
    const bool ready = StartClients(count, false, started);
    Kill(started);
    return ready;
}

// The host's open files of the registry store (its database, write-ahead log and shared memory):
// each connection to the store holds two.
long StoreFiles(std::uint32_t pid) {
    const std::filesystem::path root = platform::RootFolder();
    std::error_code ec;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError && target.parent_path() == root && target.filename().string().rfind("registry.db", 0) == 0)
            ++count;
    }
    return count;
}

struct Sample {
    int done;
    long kb;
    long threads;
    long storeFiles = -1;  // -1: not counted
};

// What each disturbance may leave behind once the host is warmed up: growth over the second half of
// the run, per event.
constexpr double kGrowthGoalBytes = 1024;

// Prints the samples, the growth over the first and the second half of the run and the verdict on
// the second half (ok, or OVER past the goal, which makes the benchmark end with 1), and with store
// files counted, their number at the end against `filesBefore`, the host's before the run. False
// when over.
bool Report(const char* what, const std::vector<Sample>& samples, long filesBefore = -1) {
    std::printf("%s:\n", what);
    for (const Sample& sample : samples) {
        std::printf("  %6d  %7ld kB  %4ld threads", sample.done, sample.kb, sample.threads);
        if (sample.storeFiles >= 0) std::printf("  %3ld store files", sample.storeFiles);
        std::printf("\n");
    }
    if (samples.size() < 3) return true;
    const Sample& first = samples.front();
    const Sample& middle = samples[samples.size() / 2];
    const Sample& last = samples.back();
    auto perEvent = [](const Sample& from, const Sample& to) {
        return to.done > from.done ? static_cast<double>(to.kb - from.kb) * 1024.0 / (to.done - from.done) : 0.0;
    };
    // The second half is judged over the stretches between samples where the host kept its number
    // of threads: a pool that starts a thread takes its stack and arena at once (about 270 kB), held
    // for the thread's life and bounded by the pool's size, not left behind by each event; one such
    // start in the second half of a short phase made the figure move from +0 to +2785 bytes per event
    // between two runs. The steps where threads started are printed beside it.
    long grown = 0, events = 0, stepKb = 0;
    int steps = 0;
    for (std::size_t i = samples.size() / 2; i + 1 < samples.size(); ++i) {
        if (samples[i + 1].threads == samples[i].threads) {
            grown += samples[i + 1].kb - samples[i].kb;
            events += samples[i + 1].done - samples[i].done;
        } else {
            stepKb += samples[i + 1].kb - samples[i].kb;
            ++steps;
        }
    }
    const double second = events > 0 ? static_cast<double>(grown) * 1024.0 / static_cast<double>(events)
                                     : perEvent(middle, last);
    const bool ok = second <= kGrowthGoalBytes;
    std::printf("  growth: first half %+.0f bytes per event, second half %+.0f bytes per event (limit %.0f) %s\n",
                perEvent(first, middle), second, kGrowthGoalBytes, bench::Verdict(ok));
    std::printf("  threads: %ld at the middle, %ld at the end", middle.threads, last.threads);
    if (steps > 0) std::printf(" (%d step%s where they changed, %+ld kB, left out)", steps, steps > 1 ? "s" : "", stepKb);
    std::printf("\n");
    if (filesBefore < 0) return ok;
    // Each unplug's work finds the connections the host has: none is added for it.
    const bool filesOk = last.storeFiles <= filesBefore;
    std::printf("  registry store files: %ld before, %ld at the middle, %ld at the end (limit %ld) %s\n",
                filesBefore, middle.storeFiles, last.storeFiles, filesBefore, bench::Verdict(filesOk));
    return ok && filesOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0)
        return Client(std::atoi(argv[2]), static_cast<WORD>(std::atoi(argv[3])));
    if (argc == 4 && std::strcmp(argv[1], "--busy") == 0)
        return BusyClient(std::atoi(argv[2]), static_cast<WORD>(std::atoi(argv[3])));
    // Counts given first; other arguments (the benchmark runner's options) are not ours.
    auto count = [&](int index) {
        return argc > index && argv[index][0] >= '1' && argv[index][0] <= '9' ? std::atoi(argv[index]) : 1000;
    };
    const int cycles = count(1);
    const int clients = count(2);
    const int rounds = (cycles + kBatch - 1) / kBatch;
    const int clientRounds = (clients + kBatch - 1) / kBatch;
    const int step = 1 > rounds / 10 ? 1 : rounds / 10;
    const int clientStep = 1 > clientRounds / 10 ? 1 : clientRounds / 10;

    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    testing_support::SimUsbRoot sim;
    if (!sim.Start() || !InstallReaderLibrary()) {
        std::fprintf(stderr, "the simulated readers did not start: %s\n", sim.Error().c_str());
        return 1;
    }
    const std::uint32_t host = platform::client::HostProcessId();
    std::printf("host %u: %ld kB at the start\n", host, ResidentKb(host));

    std::vector<Sample> plugs;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<std::uint32_t> readers;
        for (int i = 0; i < kBatch; ++i) {
            auto reader = sim.Plug("vinta");
            if (!reader) {
                std::fprintf(stderr, "plug in round %d failed: %s\n", round, sim.Error().c_str());
                return 1;
            }
            readers.push_back(*reader);
        }
        for (std::uint32_t reader : readers) {
            if (!sim.Unplug(reader)) {
                std::fprintf(stderr, "unplug in round %d failed: %s\n", round, sim.Error().c_str());
                return 1;
            }
        }
        if (round % step == 0) plugs.push_back({round * kBatch, ResidentKb(host), Threads(host)});
    }
    const bool plugsOk = Report("host memory after plug/unplug cycles", plugs);

    for (int i = 0; i < kBatch; ++i) {
        if (!sim.Plug("vinta")) {
            std::fprintf(stderr, "the clients' readers did not come: %s\n", sim.Error().c_str());
            return 1;
        }
    }
    std::vector<Sample> kills;
    for (int round = 1; round <= clientRounds; ++round) {
        if (!KillClients(kBatch)) {
            std::fprintf(stderr, "a client of round %d never held its reader\n", round);
            return 1;
        }
        if (round % clientStep == 0) kills.push_back({round * kBatch, ResidentKb(host), Threads(host)});
    }
    const bool killsOk = Report("host memory after killed clients", kills);

    // The eight readers busy, one more plugged and unplugged: its departure's work runs on whichever
    // of the host's workers is free.
    const int loadCycles = std::max(cycles / 4, 10);
    const int loadStep = std::max(loadCycles / 10, 1);
    const long filesBefore = StoreFiles(host);
    std::vector<Started> busy;
    if (!StartClients(kBatch, true, busy)) {
        Kill(busy);
        std::fprintf(stderr, "a busy client never held its reader\n");
        return 1;
    }
    std::vector<Sample> loaded;
    for (int cycle = 1; cycle <= loadCycles; ++cycle) {
        auto reader = sim.Plug("vinta");
        if (!reader || !sim.Unplug(*reader)) {
            Kill(busy);
            std::fprintf(stderr, "plug/unplug %d under the load failed: %s\n", cycle, sim.Error().c_str());
            return 1;
        }
        if (cycle % loadStep == 0) loaded.push_back({cycle, ResidentKb(host), Threads(host), StoreFiles(host)});
    }
    Kill(busy);
    const bool loadedOk =
        Report("host memory after plug/unplug cycles with busy clients on eight other readers", loaded, filesBefore);
    std::printf("verdict: %s\n", plugsOk && killsOk && loadedOk ? "within the limit" : "over the limit");
    return bench::ExitCode();
}
