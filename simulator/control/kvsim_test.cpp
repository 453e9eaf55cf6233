// The kvsim tool in a fresh root: the model table without a system host, then the readers through
// the simulator it starts in the host; its exit codes tell a caller what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/child_process.h"
#include "testing/child_wait.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

namespace {

class KvsimTest : public testing_support::TempRootTest {
protected:
    DWORD Run(const std::vector<std::string>& arguments) {
        testing_support::ChildProcess kvsim("kvsim", arguments);
        EXPECT_TRUE(kvsim.Started());
        return kvsim.Wait();
    }

    // The host the first request starts serves a row of short programs, none of which stays
    // connected to it: on a loaded machine the gaps add up past the host's idle time, and the
    // readers would go with it. (The test's root stops the host at the end.)
    testing_support::ScopedEnv neverIdle_{"KAVIRA_SYSHOST_IDLE_MS", "-1"};
};

TEST_F(KvsimTest, ModelsNeedNoHostAndRequestsGoThroughTheOneItStarts) {
    EXPECT_EQ(Run({"models"}), 0u);
    EXPECT_FALSE(std::filesystem::exists(root() / "syshost.sock")) << "models started the host";
    EXPECT_FALSE(std::filesystem::exists(root() / "kvsim.sock"));
    EXPECT_EQ(Run({}), 2u);

    struct Case {
        std::vector<std::string> arguments;
        DWORD exitCode;
    };
    const Case cases[] = {
        {{"plug", "vinta"}, 0}, {{"list"}, 0},           {{"insert", "1", "processor"}, 0},
        {{"fault", "1", "wtx", "2"}, 0}, {{"display", "1"}, 0}, {{"plug", "nosuch"}, 1},
        {{"fault", "1", "bogus"}, 1},    {{"remove", "7"}, 1},
        {{"insert", "1", "signature", "sigs=3", "keyflag=0"}, 0}, {{"card", "1"}, 0},
        {{"insert", "1", "signature", "tries=99"}, 1},          {{"timeout", "1"}, 1},
        {{"unplug", "1"}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.arguments), c.exitCode) << c.arguments[0];
    struct stat socket {};
    ASSERT_EQ(::stat((root() / "kvsim.sock").c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 0777, 0666u) << "privileged users may connect; the server checks who they are";
}

// Asking for the usage is no error: it goes to the standard output with the code 0, while a wrong
// command line still shows it on the error output with the code 2.
TEST_F(KvsimTest, HelpGoesToTheStandardOutputAndAWrongCommandLineToTheErrorOutput) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        bool usageOnOutput;
    };
    const Case cases[] = {{{"help"}, 0, true}, {{"--help"}, 0, true}, {{"-h"}, 0, true}, {{}, 2, false}};
    const auto out = root() / "kvsim.out", err = root() / "kvsim.err";
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        const std::string program = (testing_support::ChildProcess::OwnFolder() / "kvsim").string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        const int status = testing_support::WaitForChild(pid, "kvsim");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        const std::string usage = c.usageOnOutput ? read(out) : read(err);
        const std::string other = c.usageOnOutput ? read(err) : read(out);
        EXPECT_EQ(usage.rfind("usage: kvsim", 0), 0u) << usage;
        EXPECT_TRUE(other.empty()) << other;
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "syshost.sock")) << "help started the host";
}

// A plugged reader keeps the host that holds it, long past the host's idle time, and every request
// counts as use; once the last reader is unplugged the host idles out as before.
class KvsimIdleHostTest : public testing_support::TempRootTest {
protected:
    DWORD Run(const std::vector<std::string>& arguments) {
        testing_support::ChildProcess kvsim("kvsim", arguments);
        EXPECT_TRUE(kvsim.Started());
        return kvsim.Wait();
    }
    std::string HostLog() const {
        std::ifstream in(root() / "log" / "syshost.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testing_support::ScopedEnv shortIdle_{"KAVIRA_SYSHOST_IDLE_MS", "300"};
};

TEST_F(KvsimIdleHostTest, APluggedReaderKeepsItsHost) {
    ASSERT_EQ(Run({"plug", "vinta"}), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Run({"insert", "1", "processor"}), 0u) << "the reader went with its host\n" << HostLog();
    EXPECT_EQ(HostLog().find("ending"), std::string::npos) << HostLog();
    ASSERT_EQ(Run({"unplug", "1"}), 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (HostLog().find("no client for 300 ms: ending") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(HostLog().find("no client for 300 ms: ending"), std::string::npos) << HostLog();
}

}  // namespace
