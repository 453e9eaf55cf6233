// The info keeper as the signature API starts it: a separate process that creates a reader's shared
// block and holds it. Every keeper a test starts is killed (and collected) before the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/child_wait.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

using testing_support::ChildProcess;

// The block of "Reader 1" for a user (by default the test's own).
std::string BlockOf(const char* prefix, uid_t uid = ::geteuid()) {
    return std::string(prefix) + "VRNX_ZKA_INFO__Reader 1#" + std::to_string(uid);
}
const std::string kBlockName = BlockOf("Local\\");
const char* const kBlock = kBlockName.c_str();

class InfoKeeperTest : public testing_support::TempRootTest {
protected:
    // The block once the keeper made it; null after 10 s.
    static HANDLE WaitForBlock(const char* name) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (HANDLE block = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name)) return block;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return nullptr;
    }

    // A keeper whose output goes to a file; killed (when still running) and collected at the end.
    class KeeperWritingToFile {
    public:
        KeeperWritingToFile(const std::vector<std::string>& arguments, const std::string& outputPath)
            : outputPath_(outputPath) {
            const std::string program = (ChildProcess::OwnFolder() / "infokeeper").string();
            std::vector<std::string> words = {program};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        ~KeeperWritingToFile() {
            if (pid_ > 0) testing_support::StopChild(pid_, "a keeper writing to a file", SIGKILL);
        }
        KeeperWritingToFile(const KeeperWritingToFile&) = delete;
        KeeperWritingToFile& operator=(const KeeperWritingToFile&) = delete;

        // The exit code once it ended, -1 when it did not end normally.
        int WaitForEnd() {
            if (pid_ <= 0) return -1;
            const int status = testing_support::WaitForChild(pid_, "a keeper writing to a file");
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::string Output() const {
            std::ifstream file(outputPath_);
            std::stringstream output;
            output << file.rdbuf();
            return output.str();
        }

    private:
        std::string outputPath_;
        pid_t pid_ = -1;
    };

    // Runs a keeper that is expected to end, its output going to a file; the exit code and the output.
    std::pair<int, std::string> RunToEnd(const std::vector<std::string>& arguments) {
        KeeperWritingToFile keeper(arguments, (root() / "keeper_output.txt").string());
        int code = keeper.WaitForEnd();
        return {code, keeper.Output()};
    }

    static std::string StdoutOf(DWORD pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string();
    }
};

TEST_F(InfoKeeperTest, WrongArgumentsAndFailedStartsReportOnlyWithTheConsoleKept) {
    const std::string usage = "USAGE: infokeeper.exe PCSC-ReaderName [-d]\n";
    // A backslash inside the reader name makes an object name the system refuses.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string output;
    } cases[] = {
        {{}, 99, usage},
        {{"Reader 1", "-d", "x"}, 99, usage},
        {{"bad\\name", "-d"}, 5, "OS Major Version 10\nFailed creating Memory\n"},
        {{"bad\\name"}, 5, ""},
        {{"bad\\name", "-D"}, 5, ""},
    };
    for (const Case& c : cases) {
        auto [code, output] = RunToEnd(c.arguments);
        EXPECT_EQ(code, c.code) << c.arguments.size() << " arguments";
        EXPECT_EQ(output, c.output) << c.arguments.size() << " arguments";
    }
}

TEST_F(InfoKeeperTest, CreatesTheNamedBlockAndLeavesTheConsoleUnlessAskedNotTo) {
    struct Case {
        std::vector<std::string> arguments;
        bool detached;
    } cases[] = {
        {{"Reader 1"}, true},
        {{"Reader 1", "--debug"}, true},
        {{"Reader 1", "-d"}, false},
    };
    for (const Case& c : cases) {
        ChildProcess keeper("infokeeper", c.arguments);
        ASSERT_TRUE(keeper.Started());
        HANDLE block = WaitForBlock(kBlock);
        ASSERT_NE(block, nullptr);
        auto* view = static_cast<const char*>(MapViewOfFile(block, FILE_MAP_READ, 0, 0, 4176));
        ASSERT_NE(view, nullptr) << "4176 bytes";
        EXPECT_EQ(MapViewOfFile(block, FILE_MAP_READ, 0, 0, 4177), nullptr) << "and no more";
        for (int i = 0; i < 4176; ++i) ASSERT_EQ(view[i], 0) << "zero-filled at " << i;
        const std::string own = StdoutOf(::getpid());
        if (c.detached)
            EXPECT_EQ(StdoutOf(keeper.Pid()), "/dev/null") << c.arguments.back();
        else
            EXPECT_EQ(StdoutOf(keeper.Pid()), own) << "kept for diagnosis";
        EXPECT_EQ(keeper.Wait(0), STILL_ACTIVE) << "sleeps on";
        keeper.Kill();
        UnmapViewOfFile(view);
        CloseHandle(block);
    }
}

// Output to a file is buffered by the C library: the keeper's diagnosis line must be flushed, or it
// never appears while the keeper sleeps on.
TEST_F(InfoKeeperTest, DiagnosisLineReachesARedirectedOutputWhileTheKeeperRuns) {
    KeeperWritingToFile keeper({"Reader 1", "-d"}, (root() / "keeper_output.txt").string());
    HANDLE block = WaitForBlock(kBlock);
    ASSERT_NE(block, nullptr);
    CloseHandle(block);
    // The line is written before the block is made.
    EXPECT_EQ(keeper.Output(), "OS Major Version 10\n");
}

TEST_F(InfoKeeperTest, NamespaceFollowsTheWindowsVersionAndTheSession) {
    const DWORD xp = 5;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&xp), 4);
    RegCloseKey(key);
    {
        ChildProcess keeper("infokeeper", {"Reader 1"});
        HANDLE block = WaitForBlock(BlockOf("Global\\").c_str());
        EXPECT_NE(block, nullptr) << "Windows XP: the global namespace";
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock), nullptr);
        CloseHandle(block);
    }
    testing_support::ScopedEnv remote("SESSIONNAME", "RDP-Tcp#3");
    ChildProcess keeper("infokeeper", {"Reader 1"});
    HANDLE block = WaitForBlock(kBlock);
    EXPECT_NE(block, nullptr) << "a remote session keeps to its own namespace";
    CloseHandle(block);
}

TEST_F(InfoKeeperTest, ASecondKeeperHoldsTheSameBlockAndLeavesItsContents) {
    ChildProcess first("infokeeper", {"Reader 1"});
    HANDLE block = WaitForBlock(kBlock);
    ASSERT_NE(block, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "card data", 10);
    view[4175] = 0x5A;

    // The first keeper makes its wait event, the block and then the user's protection code: once the
    // code exists, it holds all it will.
    const std::string code = "Local\\VRNX_ZKA_CODE#" + std::to_string(::geteuid());
    HANDLE codeBlock = WaitForBlock(code.c_str());
    ASSERT_NE(codeBlock, nullptr);
    CloseHandle(codeBlock);
    platform::client::HostCounts before;
    ASSERT_TRUE(platform::client::QueryHostCounts(before));
    ChildProcess second("infokeeper", {"Reader 1"});
    // The second keeper holds the block once the host counts its three handles (event, block, code).
    platform::client::HostCounts now;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(platform::client::QueryHostCounts(now));
        if (now.handles >= before.handles + 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_GE(now.handles, before.handles + 3);

    first.Kill();
    UnmapViewOfFile(view);
    CloseHandle(block);
    block = OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
    ASSERT_NE(block, nullptr) << "the second keeper holds it";
    view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "card data");
    EXPECT_EQ(view[4175], 0x5A);
    EXPECT_EQ(second.Wait(0), STILL_ACTIVE);
    UnmapViewOfFile(view);
    CloseHandle(block);
}

// A keeper started as another user (the test runs as root to play one), killed and collected at the end.
class KeeperOfAnotherUser {
public:
    KeeperOfAnotherUser(uid_t uid, const std::string& reader) {
        const std::string program = (ChildProcess::OwnFolder() / "infokeeper").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(uid) == 0 && ::setuid(uid) == 0)
                ::execl(program.c_str(), program.c_str(), reader.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~KeeperOfAnotherUser() {
        if (pid_ > 0) testing_support::StopChild(pid_, "another user's keeper", SIGKILL);
    }
    KeeperOfAnotherUser(const KeeperOfAnotherUser&) = delete;
    KeeperOfAnotherUser& operator=(const KeeperOfAnotherUser&) = delete;

private:
    pid_t pid_ = -1;
};

TEST_F(InfoKeeperTest, OnlyTheKeepersUserOpensTheBlock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the keeper as another user";
    ::chmod(root().c_str(), 0755);  // the other users must reach the host's socket
    platform::client::HostCounts counts;
    ASSERT_TRUE(platform::client::QueryHostCounts(counts));  // the host runs as the test's user
    KeeperOfAnotherUser keeper(65534, "Reader 1");
    const std::string block = BlockOf("Local\\", 65534);
    auto helper = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"open-mapping", block});
        return ChildProcess("syshost_test_helper", arguments).Wait();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (helper({"--as-uid", "65534"}) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(helper({"--as-uid", "65534"}), 0u) << "the keeper's own user";
    EXPECT_EQ(helper({"--as-uid", "65533"}), ERROR_ACCESS_DENIED) << "another user";
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, block.c_str()), nullptr) << "not even the administrator";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace

namespace {

TEST_F(InfoKeeperTest, TheKeeperEndsWithItsRootsHost) {
    ChildProcess keeper("infokeeper", {"Reader 1"});
    HANDLE block = WaitForBlock(kBlock);
    ASSERT_NE(block, nullptr);
    CloseHandle(block);
    const std::uint32_t host = platform::client::HostProcessId();
    ASSERT_NE(host, 0u);
    ::kill(static_cast<pid_t>(host), SIGKILL);
    // The block is there before the keeper has mapped it: a host killed before the map fails it (6);
    // killed while the keeper asks who made its protection code, the maker cannot be learned and the
    // code is refused as another's (8); killed later, the keeper's wait ends (0). Either way it ends.
    const DWORD code = keeper.Wait(10000);
    EXPECT_NE(code, STILL_ACTIVE) << "no keeper outlives the machine whose block it holds";
    EXPECT_TRUE(code == 0u || code == 6u || code == 8u) << code;
    platform::client::DisconnectHost();
}

// A host killed before the keeper watches its reader: the keeper's next call meets a new host (a call
// starts one when none runs), whose smart-card manager never knew the reader. The keeper keeps
// neither itself nor that host: it ends all the same. Each round stops the keeper as soon as its
// block is there and, when it had not made its protection code by then (it makes its smart-card
// context after that), kills the host under it; five such rounds are played. A keeper stopped before
// it mapped its block ends at the map (6); one stopped after, at the watch of its reader.
TEST_F(InfoKeeperTest, AKeeperWhoseHostEndsBeforeItWatchesItsReaderEndsAllTheSame) {
    const std::string code = "Local\\VRNX_ZKA_CODE#" + std::to_string(::geteuid());
    int played = 0;
    for (int round = 0; round < 60 && played < 5; ++round) {
        ChildProcess keeper("infokeeper", {"Reader 1"});
        HANDLE block = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (block == nullptr && std::chrono::steady_clock::now() < deadline)
            block = OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
        ::kill(static_cast<pid_t>(keeper.Pid()), SIGSTOP);
        ASSERT_NE(block, nullptr);
        CloseHandle(block);
        if (HANDLE made = OpenFileMappingA(FILE_MAP_READ, FALSE, code.c_str())) {
            CloseHandle(made);
            ::kill(static_cast<pid_t>(keeper.Pid()), SIGCONT);
            continue;  // too late: its context may be made already
        }
        ++played;
        const std::uint32_t host = platform::client::HostProcessId();
        ASSERT_NE(host, 0u);
        platform::client::DisconnectHost();
        ::kill(static_cast<pid_t>(host), SIGKILL);
        ASSERT_TRUE(testing_support::ProcessEndsWithin(host, std::chrono::seconds(10)));
        ::kill(static_cast<pid_t>(keeper.Pid()), SIGCONT);
        const DWORD exit = keeper.Wait(10000);
        ASSERT_NE(exit, STILL_ACTIVE) << "no keeper stays with a host started after its own (round " << round << ")";
        EXPECT_TRUE(exit == 0u || exit == 6u) << exit;
    }
    if (played == 0) GTEST_SKIP() << "the keeper was never stopped before it made its protection code";
}

}  // namespace
