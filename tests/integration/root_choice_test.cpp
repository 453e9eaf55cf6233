// Which root the shell tools work on, as a local user meets it: a root of his own, set up with
// kavira-setup --root, is theirs only while KAVIRA_ROOT names it, and the set-up prints the line that
// does. Without it they take the machine-wide root; where that root is missing or its host does not
// run and this user may not start it, kvsc and kvsim name the root they used and say how to name
// another. The machine-wide root is played in a mount namespace of the test's own (a folder of its
// own over /var/lib), so that the machine's real one is never touched. The users are made for each
// test (root only) and removed after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Program(const char* name) { return (testing_support::ChildProcess::OwnFolder() / name).string(); }

class RootChoiceTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make test users";
        users_.emplace(2);
        ASSERT_TRUE(users_->Ok()) << "cannot make test users";
    }
    // The hosts run as the test users: they end before the users go.
    void TearDown() override {
        platform::client::DisconnectHost();
        for (const fs::path& root : hostRoots_) syshost::StopHost(root);
    }
    uid_t Uid(int user) const { return users_->Uid(user); }
    const std::string& Name(int user) const { return users_->Name(user); }

    // Runs `command` (shell words) as the user, with KAVIRA_ROOT set to `kaviraRoot` or unset when it is
    // empty, in a mount namespace whose /var/lib is a fresh folder; `machineRootOwner` (when given) has a
    // machine-wide root /var/lib/kavira there. Its exit code; `output` gets both of its streams.
    int RunAs(int user, const std::string& command, const std::string& kaviraRoot, std::optional<int> machineRootOwner,
              std::string& output) {
        std::string inside = "mount -t tmpfs -o size=1m,mode=0755 kavira-test /var/lib || exit 97; ";
        if (machineRootOwner)
            inside += "mkdir -m 0755 /var/lib/kavira && chown " + std::to_string(Uid(*machineRootOwner)) +
                      " /var/lib/kavira || exit 98; ";
        inside += "exec setpriv --reuid=" + std::to_string(Uid(user)) + " --regid=" + std::to_string(users_->Gid(user)) +
                  " --clear-groups env " + (kaviraRoot.empty() ? "-u KAVIRA_ROOT" : "KAVIRA_ROOT=" + Quoted(kaviraRoot)) +
                  " " + command;
        const std::string line = "timeout -k 5 120 unshare --mount --propagation private sh -c " + Quoted(inside) + " 2>&1";
        output.clear();
        FILE* pipe = ::popen(line.c_str(), "r");
        if (pipe == nullptr) return -1;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::optional<testing_support::SystemUsers> users_;
    std::vector<fs::path> hostRoots_;
};

// Another user's machine-wide root whose host does not run, the machine-wide root missing, and another
// user's root named by KAVIRA_ROOT: each tool says first which root it used, what is wrong with it and
// how to name another, and only then the call that failed with its error's number (which alone named
// none of it).
TEST_F(RootChoiceTest, ToolsThatCannotReachTheHostNameTheRootTheyUsed) {
    ASSERT_EQ(::chown(root().c_str(), Uid(0), users_->Gid(0)), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const std::string machine = "the machine-wide root /var/lib/kavira (KAVIRA_ROOT is not set)";
    const std::string notRunning = " has no system host running, and only its owner (" + Name(0) + ") may start it\n";
    const std::string named = "the root " + root().string() + " (named by KAVIRA_ROOT)";
    const std::string how =
        "to use a root of your own, set KAVIRA_ROOT=FOLDER in the environment ('kavira-setup --root FOLDER' sets one "
        "up and prints the line)\n";
    const struct {
        const char* what;
        std::string kaviraRoot;
        std::optional<int> machineRootOwner;
        std::string note;
    } cases[] = {
        {"the machine-wide root of another user", "", 0, machine + notRunning},
        {"no machine-wide root", "", std::nullopt, machine + " does not exist\n"},
        {"another user's root named", root().string(), std::nullopt, named + notRunning},
    };
    const struct {
        const char* tool;
        const char* words;
        const char* failure;
    } commands[] = {
        {"kvsc", " query cardsvc", " failed: error "},
        {"kvsc", " start cardsvc", " failed: error "},
        {"kvsc", " query", " failed: error "},
        {"kvsim", " list", "kvsim: the simulator does not run: "},
        {"kvsim", " plug vinta", "kvsim: the simulator does not run: "},
    };
    for (const auto& c : cases) {
        for (const auto& command : commands) {
            std::string output;
            EXPECT_EQ(RunAs(1, Quoted(Program(command.tool)) + command.words, c.kaviraRoot, c.machineRootOwner, output), 1)
                << c.what << ": " << output;
            const std::string prefix = std::string(command.tool) + ": ";
            EXPECT_EQ(output.rfind(prefix + c.note + prefix + how, 0), 0u)
                << c.what << ", " << command.tool << command.words << ": " << output;
            EXPECT_NE(output.find(command.failure), std::string::npos)
                << c.what << ", " << command.tool << command.words << ": " << output;
        }
    }
    EXPECT_FALSE(syshost::HostRunning(root())) << "nobody started the other user's host";
}

// Another user on a root of root's whose host runs: only an administrator plugs simulated readers into
// it. kvsim says so first, and how to go on (as root, or in a root of one's own), before the refusal's
// number; so it does when root has the simulator running there already.
TEST_F(RootChoiceTest, KvsimSaysThatOnlyAnAdministratorPlugsReadersIntoRootsRoot) {
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_NE(platform::client::HostProcessId(), 0u) << "root's host runs";
    const std::string note = "kvsim: only an administrator may plug simulated readers into the root " + root().string() +
                             " (named by KAVIRA_ROOT): run kvsim as root, or use a root of your own\n"
                             "kvsim: to use a root of your own, set KAVIRA_ROOT=FOLDER in the environment "
                             "('kavira-setup --root FOLDER' sets one up and prints the line)\n";
    for (const bool running : {false, true}) {
        if (running) {
            ASSERT_TRUE(sim::control::SimControl(root()).EnsureRunning()) << "root runs the simulator";
        }
        for (const char* words : {" plug vinta", " list", " display 1"}) {
            std::string output;
            EXPECT_EQ(RunAs(1, Quoted(Program("kvsim")) + words, root().string(), std::nullopt, output), 1) << output;
            EXPECT_EQ(output.rfind(note, 0), 0u) << (running ? "running, " : "") << "kvsim" << words << ": " << output;
            EXPECT_NE(output.find("kvsim: the simulator does not run: "), std::string::npos) << output;
        }
    }
}

// A user's set-up of a root of his own prints the line that makes it the tools' root; with it, kvsc
// reaches that root's service, which it could not find on the machine-wide root.
TEST_F(RootChoiceTest, ARootOfOnesOwnIsTheToolsRootWithTheLineTheSetUpPrints) {
    const fs::path home = root() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), Uid(1), users_->Gid(1)), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const fs::path own = home / "kroot";
    hostRoots_.push_back(own);
    std::string output;
    ASSERT_EQ(RunAs(1, Quoted(Program("kavira-setup")) + " --root " + Quoted(own.string()), "", 0, output), 0) << output;
    EXPECT_NE(output.find("\n    export KAVIRA_ROOT=" + own.string() + "\n"), std::string::npos) << output;

    EXPECT_EQ(RunAs(1, Quoted(Program("kvsc")) + " query cardsvc", "", 0, output), 1) << output;
    EXPECT_NE(output.find("the machine-wide root /var/lib/kavira"), std::string::npos) << output;
    EXPECT_EQ(RunAs(1, Quoted(Program("kvsc")) + " query cardsvc", own.string(), 0, output), 0) << output;
    EXPECT_NE(output.find("SERVICE_NAME: cardsvc"), std::string::npos) << output;
}

}  // namespace
