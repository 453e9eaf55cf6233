#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using HostLifetime = testing_support::TempRootTest;

// Whether the process ends within a bound generous enough for a loaded machine.
bool EndsWithin(std::uint32_t pid) { return testing_support::ProcessEndsWithin(pid, std::chrono::seconds(60)); }

TEST_F(HostLifetime, ClientsStartingAtOnceShareOneHost) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<ChildProcess>(
            "syshost_test_helper",
            std::vector<std::string>{"host-pid", (root() / ("pid" + std::to_string(i))).string()}));
    std::set<std::string> pids;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(clients[i]->Wait(), 0u);
        std::ifstream in(root() / ("pid" + std::to_string(i)));
        std::string pid;
        in >> pid;
        pids.insert(pid);
    }
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(*pids.begin(), std::to_string(platform::client::HostProcessId()));
}

TEST_F(HostLifetime, StopsOnRequestAndAStaleSocketDoesNotBlockTheNext) {
    std::uint32_t first = platform::client::HostProcessId();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(fs::exists(syshost::SocketPath(root())));
    platform::client::DisconnectHost();
    ASSERT_TRUE(syshost::StopHost(root()));
    EXPECT_FALSE(fs::exists(syshost::SocketPath(root()))) << "an ending host takes its socket away";
    EXPECT_TRUE(EndsWithin(first));

    // A host killed outright leaves its socket; the next client starts a new host all the same.
    std::uint32_t second = platform::client::HostProcessId();
    ASSERT_NE(second, 0u);
    ::kill(static_cast<pid_t>(second), SIGKILL);
    ASSERT_TRUE(EndsWithin(second));
    EXPECT_TRUE(fs::exists(syshost::SocketPath(root())));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "after");
    EXPECT_NE(event, nullptr);
    std::uint32_t third = platform::client::HostProcessId();
    EXPECT_NE(third, 0u);
    EXPECT_NE(third, second);
}

// A program whose output a caller reads to the end (as ctest does) must not wait for the host that
// the program started: the host keeps none of its starter's streams.
TEST_F(HostLifetime, TheHostDoesNotHoldItsStartersOutput) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string helper = (ChildProcess::OwnFolder() / "syshost_test_helper").string();
    std::string file = (root() / "pid").string();
    char* argv[] = {helper.data(), const_cast<char*>("host-pid"), file.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const int status = testing_support::WaitForChild(pid, "the host's starter");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pollfd pfd{out[0], POLLIN, 0};
    char buffer[256];
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        if (::poll(&pfd, 1, 100) > 0 && ::read(out[0], buffer, sizeof buffer) == 0) ended = true;
    }
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the output pipe stays open after the program ended";
    EXPECT_NE(platform::client::HostProcessId(), 0u) << "while the host it started runs on";
}

// A host that ends holds its lock until its process is gone, after it stopped answering: a program
// that comes then finds no host and cannot start the next one yet. It gets the next host once the
// last one is gone (a loaded machine makes that moment long), never a failure. The ending host is
// played here by its lock, held a while, and the socket it left.
TEST(HostEnds, AProgramThatComesWhileTheLastHostStillEndsGetsTheNextHost) {
    testing_support::ScopedRoot root;
    platform::UniqueFd lock(::open(syshost::LockPath(root.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.Get(), LOCK_EX), 0);
    { platform::UniqueFd left = syshost::ListenSeqpacket(syshost::SocketPath(root.path())); }
    std::thread ends([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        lock.Reset();
    });
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD error = GetLastError();
    ends.join();
    EXPECT_NE(event, nullptr) << "error " << error;
    if (event != nullptr) CloseHandle(event);
    EXPECT_NE(platform::client::HostProcessId(), 0u);
}

// Another user's root may hold anything where its host's lock and socket should be: a FIFO at the lock
// is no host's lock (the look at it waits for no writer), and a stand-in at the socket that answers and
// then never stops sending keeps StopHost no longer than its bound.
TEST(HostEnds, AFifoAtTheLockAndAStandInThatNeverStopsTalkingHoldNoStopPastItsBound) {
    testing_support::ScopedRoot root;
    ASSERT_EQ(::mkfifo(syshost::LockPath(root.path()).c_str(), 0600), 0);
    EXPECT_FALSE(syshost::HostRunning(root.path()));
    platform::UniqueFd listener = syshost::ListenSeqpacket(syshost::SocketPath(root.path()));
    ASSERT_TRUE(listener);
    std::atomic<bool> done{false};
    std::thread standIn([&] {
        pollfd pfd{listener.Get(), POLLIN, 0};
        while (!done && ::poll(&pfd, 1, 50) <= 0) {
        }
        platform::UniqueFd peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Every answer says "done", and another follows a little later, for ever.
        while (!done && peer && syshost::SendMessage(peer.Get(), syshost::MessageWriter(0, 0).Bytes()))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    constexpr int kBoundMs = 1000;
    const testing_support::Stopwatch watch;
    EXPECT_TRUE(syshost::StopHost(root.path(), kBoundMs)) << "no host holds the lock: it is a FIFO";
    EXPECT_LE(watch.Ms(), kBoundMs + testing_support::kBoundMargin.count()) << "the stop outlived its bound";
    done = true;
    standIn.join();
}

// Programs that come and go around a host that ends whenever nobody is connected for 20 ms all get a
// host, the one running or the next.
TEST(HostEnds, ProgramsThatComeAsTheHostEndsGetTheNextHost) {
    testing_support::ScopedEnv idleMs("KAVIRA_SYSHOST_IDLE_MS", "20");
    testing_support::ScopedRoot root;
    constexpr int kPrograms = 4;
    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (int i = 0; i < kPrograms; ++i)
        programs.push_back(std::make_unique<ChildProcess>(
            "syshost_test_helper",
            std::vector<std::string>{"come-and-go", "6000", "1000", (root.path() / ("visits" + std::to_string(i))).string()}));
    unsigned visits = 0;
    for (int i = 0; i < kPrograms; ++i) {
        ASSERT_EQ(programs[i]->Wait(120000), 0u) << "program " << i;
        unsigned come = 0, failed = 0, error = 0;
        std::ifstream(root.path() / ("visits" + std::to_string(i))) >> come >> failed >> error;
        visits += come;
        EXPECT_EQ(failed, 0u) << "program " << i << ": " << failed << " of " << come
                              << " visits found no host (last error " << error << ")";
    }
    EXPECT_GT(visits, 8u);
    // Hosts came and went meanwhile: the log says how often one ended for want of clients.
    std::ifstream log(syshost::LogPath(root.path()));
    std::string line;
    int ended = 0;
    while (std::getline(log, line)) ended += line.find("no client for") != std::string::npos;
    EXPECT_GT(ended, 0) << "the host never idled out: the test shows nothing";
}

TEST(HostEnds, WhenItsRootGoesOrNoClientComes) {
    std::uint32_t idle = 0;
    {
        testing_support::ScopedEnv idleMs("KAVIRA_SYSHOST_IDLE_MS", "200");
        testing_support::ScopedRoot root;
        idle = platform::client::HostProcessId();
        ASSERT_NE(idle, 0u);
        platform::client::DisconnectHost();
        EXPECT_TRUE(EndsWithin(idle)) << "no client for 200 ms";
    }

    auto root = std::make_unique<testing_support::ScopedRoot>();
    std::uint32_t orphaned = platform::client::HostProcessId();
    ASSERT_NE(orphaned, 0u);
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "held");
    ASSERT_NE(held, nullptr);
    // The root goes while this process is still connected: the host notices and ends anyway. The
    // host may still be writing its files while they are removed: what it made meanwhile goes in
    // the next round.
    std::error_code error;
    for (int round = 0; round < 50 && (fs::remove_all(root->path(), error), fs::exists(root->path())); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(root->path())) << error.message();
    EXPECT_TRUE(EndsWithin(orphaned));
    root.reset();
}

}  // namespace
