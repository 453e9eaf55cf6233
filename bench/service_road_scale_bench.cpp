// The service road under many readers and programs at once, against pcscd under the same load: 1, 4
// and 16 simulated vintas served by the PC/SC service, four programs per reader, each a process of
// its own that sends READ BINARY in a loop through libwinscard; and the same programs through a
// private pcscd with as many readers of the benchmarks' echo handler. For each road and reader count:
// the transmits per second of all programs together, and the CPU seconds per 1,000 transmits of every
// process on the road (the programs, the system host and the service; the programs and pcscd), with
// each one's wake-ups per transmit (counted, where the times move with the machine's load).
// Two sets of runs. In the first the cards answer at once, so the CPU sets the pace: one reader's
// programs already keep several cores busy, and more readers add little on either road. In the
// second every card answer takes kCardMs on both roads (the simulator's answer-delay fault, the echo
// handler's KVBENCH_ECHO_DELAY_MS), as a real card's does: a reader then answers at most one transmit
// per kCardMs, and the throughput grows with the readers unless something on the road serializes
// them. Goals: the card-paced service road's throughput at 16 readers at least 12 times that at one
// reader, and the service road's CPU per transmit at most 6 times pcscd's when the CPU sets the pace
// and at most 5 times with the cards' 4 ms; a figure over its goal makes the benchmark end with 1.
// The other ratios are printed as information, and so are the wake-ups per second of each road's
// daemons while every reader is served and no program runs.
// Without root or user namespaces the pcscd road cannot run: the benchmark says why and reports the
// service road alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/served_vinta.h"
#include "bench/wakeups.h"
#include "pcscbridge/pcsclite_client.h"
#include "pcscbridge/private_pcscd.h"
#include "platform/scard/winscard.h"

extern char** environ;

namespace {

constexpr int kReaders = 16;
constexpr int kProgramsPerReader = 4;
constexpr int kRunMs = 1500;  // each program's loop, per road and reader count
// The card's time for an answer in the runs the cards pace. 16 readers then answer at most 4,000
// transmits a second, which at the service road's 0.3 to 0.4 ms of CPU a transmit keeps it under
// a core and a half of the machine's eight: the cards set the pace, not the CPU, even while the
// machine is shared (at 2 ms it would need two and a half).
constexpr int kCardMs = 4;
// The service road's CPU per transmit against pcscd's, at most: with cards that answer at once (where
// the road's own cost shows whole) and with cards that take kCardMs.
constexpr double kCpuLimitCardsAtOnce = 6.0;
constexpr double kCpuLimitCardsPaced = 5.0;
constexpr int kIdleSeconds = 3;
constexpr const char* kVintaPrefix = "VARNOX Kavira pinpad/vinta USB";
constexpr const char* kEchoPrefix = "Kavira Bench Echo";
const BYTE kSelect[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};

double ProcessCpuNow() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU seconds a process has used so far (user and system), from /proc.
double CpuOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------------------------------ a program

// One program: connects to its reader, says "ready", waits for "go" on its standard input, transmits
// until its time is up and writes "<transmits> <cpu seconds of the loop> <sleeps of the loop>";
// "failed <why>" instead when it cannot. `road` is "service" (libwinscard) or "pcscd" (pcsc-lite).
int RunProgram(const std::string& road, const std::string& reader, int ms) {
    auto fail = [](const std::string& why) {
        std::printf("failed %s\n", why.c_str());
        std::fflush(stdout);
        return 1;
    };
    std::function<bool()> transmit;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    pcscbridge::PcscLiteClient client;
    std::uintptr_t pcscCard = 0;
    BYTE answer[300];
    if (road == "service") {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
            return fail("no context");
        DWORD protocol = 0;
        LONG rc = SCARD_E_READER_UNAVAILABLE;
        for (int i = 0; i < 100 && rc != SCARD_S_SUCCESS; ++i) {
            rc = SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
            if (rc != SCARD_S_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (rc != SCARD_S_SUCCESS) return fail("SCardConnect " + std::to_string(rc));
        DWORD length = sizeof answer;
        SCardTransmit(card, &g_rgSCardT1Pci, kSelect, sizeof kSelect, nullptr, answer, &length);
        transmit = [&] {
            DWORD got = sizeof answer;
            return SCardTransmit(card, &g_rgSCardT1Pci, bench::kReadBinary, sizeof bench::kReadBinary, nullptr,
                                 answer, &got) == SCARD_S_SUCCESS;
        };
    } else {
        if (!client.Load()) return fail(client.Why());
        const long rc = client.Connect(reader, false, &pcscCard);
        if (rc != 0) return fail("SCardConnect " + client.Describe(rc));
        transmit = [&] {
            std::size_t got = sizeof answer;
            return client.Transmit(pcscCard, bench::kReadBinary, sizeof bench::kReadBinary, answer, &got) == 0;
        };
    }
    if (!transmit()) return fail("the first transmit");
    std::printf("ready\n");
    std::fflush(stdout);
    char go[8];
    if (std::fgets(go, sizeof go, stdin) == nullptr) return fail("no start");
    const double cpuBefore = ProcessCpuNow();
    const std::uint64_t sleepsBefore = bench::Sleeps(::getpid());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint64_t count = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (!transmit()) return fail("a transmit failed after " + std::to_string(count));
        ++count;
    }
    const double cpu = ProcessCpuNow() - cpuBefore;
    const std::uint64_t sleeps = bench::Sleeps(::getpid()) - sleepsBefore;
    std::printf("%llu %.6f %llu\n", static_cast<unsigned long long>(count), cpu, static_cast<unsigned long long>(sleeps));
    std::fflush(stdout);
    // Connected until the benchmark has counted the road's sleeps: a daemon's thread that serves
    // this connection takes its count with it when it ends.
    while (std::fgets(go, sizeof go, stdin) != nullptr) {
    }
    if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
    return 0;
}

// ------------------------------------------------------------------------------------ the runs

struct Program {
    pid_t pid = -1;
    FILE* in = nullptr;   // its standard input
    FILE* out = nullptr;  // its standard output
};

struct Figures {
    double perSecond = 0;
    double cpuPerThousand = 0;  // seconds, every process of the road
    std::string byProcess;
    std::string wakeups;  // per transmit, by process
    bool ok = false;
};

// Starts the programs (`perReader` on each of `readers`), lets them run at once and gathers what
// they did; `daemons` are the road's other processes, whose CPU over the run counts as well.
Figures Run(const std::string& road, const std::vector<std::string>& readers, const std::vector<pid_t>& daemons) {
    Figures figures;
    std::vector<Program> programs;
    const std::string ms = std::to_string(kRunMs);
    auto endAll = [&] {
        for (Program& p : programs) {
            if (p.in != nullptr) std::fclose(p.in);
            if (p.out != nullptr) std::fclose(p.out);
            if (p.pid > 0) {
                int status = 0;
                ::waitpid(p.pid, &status, 0);
            }
        }
    };
    for (const std::string& reader : readers)
        for (int i = 0; i < kProgramsPerReader; ++i) {
            int toChild[2], fromChild[2];
            if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
                endAll();
                return figures;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
            posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
            std::string self = "/proc/self/exe";
            char* argv[] = {const_cast<char*>("service_road_scale_bench"), const_cast<char*>("--program"),
                            const_cast<char*>(road.c_str()), const_cast<char*>(reader.c_str()),
                            const_cast<char*>(ms.c_str()), nullptr};
            Program program;
            const int rc = posix_spawn(&program.pid, self.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(toChild[0]);
            ::close(fromChild[1]);
            program.in = ::fdopen(toChild[1], "w");
            program.out = ::fdopen(fromChild[0], "r");
            if (rc != 0) program.pid = -1;
            programs.push_back(program);
            if (rc != 0) {
                std::printf("%s: a program could not start\n", road.c_str());
                endAll();
                return figures;
            }
        }
    char line[256] = "";
    for (Program& p : programs)
        if (std::fgets(line, sizeof line, p.out) == nullptr || std::strncmp(line, "ready", 5) != 0) {
            std::printf("%s: a program did not come up: %s", road.c_str(), line);
            endAll();
            return figures;
        }
    std::vector<double> daemonCpu;
    std::vector<std::uint64_t> daemonSleeps;
    for (pid_t pid : daemons) {
        daemonCpu.push_back(CpuOf(pid));
        daemonSleeps.push_back(bench::Sleeps(pid));
    }
    const auto start = std::chrono::steady_clock::now();
    for (Program& p : programs) {
        std::fputs("go\n", p.in);
        std::fflush(p.in);
    }
    std::uint64_t transmits = 0;
    std::uint64_t least = ~0ull, most = 0;  // of one program
    double programCpu = 0;
    std::uint64_t programSleeps = 0;
    bool ok = true;
    for (Program& p : programs) {
        unsigned long long count = 0, sleeps = 0;
        double cpu = 0;
        if (std::fgets(line, sizeof line, p.out) == nullptr ||
            std::sscanf(line, "%llu %lf %llu", &count, &cpu, &sleeps) != 3) {
            std::printf("%s: a program failed: %s", road.c_str(), line);
            ok = false;
            continue;
        }
        transmits += count;
        least = std::min<std::uint64_t>(least, count);
        most = std::max<std::uint64_t>(most, count);
        programCpu += cpu;
        programSleeps += sleeps;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double total = programCpu;
    char text[128];
    std::snprintf(text, sizeof text, "programs %.3f", transmits > 0 ? programCpu * 1000 / transmits : 0);
    figures.byProcess = text;
    const double perTransmit = transmits > 0 ? 1.0 / static_cast<double>(transmits) : 0;
    double sleepsTotal = static_cast<double>(programSleeps) * perTransmit;
    std::snprintf(text, sizeof text, "programs %.1f", static_cast<double>(programSleeps) * perTransmit);
    figures.wakeups = text;
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const double slept = static_cast<double>(bench::Sleeps(daemons[i]) - daemonSleeps[i]) * perTransmit;
        sleepsTotal += slept;
        std::snprintf(text, sizeof text, ", %s %.1f", bench::ProcessName(daemons[i]).c_str(), slept);
        figures.wakeups += text;
        const double used = CpuOf(daemons[i]) - daemonCpu[i];
        total += used;
        std::snprintf(text, sizeof text, ", %s %.3f", bench::ProcessName(daemons[i]).c_str(),
                      transmits > 0 ? used * 1000 / transmits : 0);
        figures.byProcess += text;
    }
    endAll();
    if (!ok || transmits == 0) return figures;
    // The programs run for kRunMs each from their "go"; the span until the last one reported is the
    // whole run's (a program that started late still ran its full time).
    figures.perSecond = static_cast<double>(transmits) / std::max(seconds, kRunMs / 1000.0);
    figures.cpuPerThousand = total * 1000 / static_cast<double>(transmits);
    std::snprintf(text, sizeof text, "; one program's transmits: least %llu, most %llu",
                  static_cast<unsigned long long>(least), static_cast<unsigned long long>(most));
    figures.byProcess += text;
    std::snprintf(text, sizeof text, "%.1f (", sleepsTotal);
    figures.wakeups = text + figures.wakeups + ")";
    figures.ok = true;
    return figures;
}

// The reader names that begin with `prefix`, in order; pcsc-lite's or libwinscard's list.
std::vector<std::string> ServedReaders(SCARDCONTEXT context) {
    std::vector<std::string> found;
    char names[16384];
    DWORD length = sizeof names;
    if (SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS) return found;
    for (const char* p = names; *p != '\0'; p += std::strlen(p) + 1)
        if (std::strncmp(p, kVintaPrefix, std::strlen(kVintaPrefix)) == 0) found.emplace_back(p);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--program") return RunProgram(argv[2], argv[3], std::atoi(argv[4]));

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // pcscd with as many echo readers, in the private namespaces (before any thread).
    std::string why;
    const bool withBaseline = pcscbridge::EnterPrivateRunFolder(&why);
    pcscbridge::PrivatePcscd daemon;
    std::vector<pcscbridge::PcscdReader> echoLines;
    std::vector<std::string> echoReaders;
    // Starts pcscd with the echo readers, whose answers come `cardMs` late; the readers it offers.
    auto startPcscd = [&](int cardMs) {
        echoReaders.clear();
        std::vector<std::string> environment;
        if (cardMs > 0) environment.push_back("KVBENCH_ECHO_DELAY_MS=" + std::to_string(cardMs));
        if (!daemon.Start(echoLines, environment)) {
            std::printf("baseline: pcscd did not start (%s); the service road alone\n", daemon.Why().c_str());
            return;
        }
        pcscbridge::PcscLiteClient client;
        if (client.Load())
            for (const std::string& name : client.Readers())
                if (name.rfind(kEchoPrefix, 0) == 0) echoReaders.push_back(name);
        std::sort(echoReaders.begin(), echoReaders.end());
    };
    if (withBaseline) {
        for (int i = 1; i <= kReaders; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s %02d", kEchoPrefix, i);
            echoLines.push_back({name, "/dev/null", KVBENCH_ECHO_IFD});
        }
        startPcscd(0);
    } else {
        std::printf("baseline: no private pcscd (%s); the service road alone\n", why.c_str());
    }

    // The service with a thread per USB reader and 16 vintas, each with a processor card.
    bench::ServedVinta served;
    if (!served.vinta.PlugReader()) {
        std::fprintf(stderr, "no reader: %s\n", served.vinta.Error().c_str());
        return 1;
    }
    std::vector<std::uint32_t> simReaders = {served.vinta.Reader()};
    for (int i = 1; i < kReaders; ++i) {
        const auto reader = served.sim.Plug("vinta");
        if (!reader || !served.sim.Control().InsertCard(*reader, "processor")) {
            std::fprintf(stderr, "reader %d did not come: %s\n", i + 1, served.sim.Error().c_str());
            return 1;
        }
        simReaders.push_back(*reader);
    }
    if (!served.vinta.StartService({{"Protocol", 0}, {"StartPcScThreads", kReaders}})) {
        std::fprintf(stderr, "the service did not start: %s\n", served.vinta.Error().c_str());
        return 1;
    }
    SCARDCONTEXT context = served.vinta.Context();
    std::vector<std::string> vintas;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while ((vintas = ServedReaders(context)).size() < kReaders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (vintas.size() < kReaders) {
        std::fprintf(stderr, "the service serves %zu of %d readers\n%s\n", vintas.size(), kReaders,
                     served.vinta.ServiceLog().c_str());
        return 1;
    }
    const std::vector<pid_t> ourDaemons = bench::ProcessesOfRoot(served.root.path().string());

    // What the roads cost while nobody uses them: the wake-ups per second of their daemons with every
    // reader served and no program running, after a second to settle.
    {
        std::vector<pid_t> idle = ourDaemons;
        if (!echoReaders.empty()) idle.push_back(daemon.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::uint64_t> before;
        for (pid_t pid : idle) before.push_back(bench::Sleeps(pid));
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Idle, %d readers served, wake-ups per second:", kReaders);
        for (std::size_t i = 0; i < idle.size(); ++i)
            std::printf("%s %s %.0f", i == 0 ? "" : ",", bench::ProcessName(idle[i]).c_str(),
                        static_cast<double>(bench::Sleeps(idle[i]) - before[i]) / seconds);
        std::printf("\n");
    }

    // Both roads at 1, 4 and 16 readers; the rows as they come.
    using Runs = std::map<int, Figures>;
    auto printRow = [](const char* road, int count, const Figures& figures) {
        if (figures.ok)
            std::printf("%-13s %2d readers: %8.0f transmits/s, CPU %.3f (%s); wake-ups per transmit %s\n", road, count,
                        figures.perSecond, figures.cpuPerThousand, figures.byProcess.c_str(), figures.wakeups.c_str());
    };
    auto runRoads = [&](Runs& ours, Runs& theirs) {
        const std::vector<pid_t> theirDaemons = {daemon.Pid()};
        for (int count : {1, 4, 16}) {
            ours[count] = Run("service", std::vector<std::string>(vintas.begin(), vintas.begin() + count), ourDaemons);
            printRow("service road,", count, ours[count]);
            if (echoReaders.size() >= static_cast<std::size_t>(count)) {
                theirs[count] = Run(
                    "pcscd", std::vector<std::string>(echoReaders.begin(), echoReaders.begin() + count), theirDaemons);
                printRow("pcscd road,", count, theirs[count]);
            }
        }
    };
    // The ratios of one set of runs: the growth with readers (against `growthGoal` when not 0) and the
    // CPU per transmit against pcscd's (against `cpuLimit` when not 0).
    auto printRatios = [](Runs& ours, Runs& theirs, double growthGoal, double cpuLimit) {
        if (ours[1].ok && ours[16].ok) {
            const double growth = ours[16].perSecond / ours[1].perSecond;
            if (growthGoal > 0)
                std::printf("%-52s %6.2f x (goal at least %.1f) %s\n", "transmits/s, service road: 16 readers vs 1",
                            growth, growthGoal, bench::Verdict(growth >= growthGoal));
            else
                std::printf("%-52s %6.2f x\n", "transmits/s, service road: 16 readers vs 1", growth);
            if (ours[4].ok)
                std::printf("%-52s %6.2f x\n", "transmits/s, service road: 4 readers vs 1",
                            ours[4].perSecond / ours[1].perSecond);
        }
        if (theirs[1].ok && theirs[16].ok)
            std::printf("%-52s %6.2f x\n", "transmits/s, pcscd road: 16 readers vs 1",
                        theirs[16].perSecond / theirs[1].perSecond);
        for (int count : {1, 4, 16})
            if (ours[count].ok && theirs[count].ok) {
                char what[96];
                std::snprintf(what, sizeof what, "CPU per transmit, %d readers: service road vs pcscd", count);
                bench::RatioReporter::PrintLine(what, ours[count].cpuPerThousand / theirs[count].cpuPerThousand,
                                                cpuLimit);
            }
    };

    std::printf("%d programs per reader, each for %.1f s; CPU in seconds per 1,000 transmits\n", kProgramsPerReader,
                kRunMs / 1000.0);
    std::printf("Cards that answer at once (the CPU sets the pace):\n");
    Runs ours, theirs;
    runRoads(ours, theirs);

    // The same with every card answer kCardMs late: the simulated vintas by their fault, the echo
    // readers by a pcscd started again with the handler's delay. The fault delays every answer of a
    // vinta, its status too, but while the programs run the service sends the vintas nothing but
    // their commands: the delay is the card's time for a transmit on both roads.
    std::printf("Cards that answer in %d ms (the cards set the pace):\n", kCardMs);
    bool delayed = true;
    for (std::uint32_t reader : simReaders)
        if (!served.sim.Control().ScriptFault(reader, "answer-delay " + std::to_string(kCardMs))) {
            std::printf("service road: reader %u took no answer delay: %s\n", reader,
                        served.sim.Control().LastError().c_str());
            delayed = false;
        }
    if (!echoReaders.empty()) {
        daemon.Stop();
        startPcscd(kCardMs);
    }
    Runs oursCard, theirsCard;
    if (delayed) runRoads(oursCard, theirsCard);

    std::printf("\nCards that answer at once:\n");
    printRatios(ours, theirs, 0, kCpuLimitCardsAtOnce);
    std::printf("Cards that answer in %d ms:\n", kCardMs);
    printRatios(oursCard, theirsCard, 12.0, kCpuLimitCardsPaced);
    return bench::ExitCode();
}
