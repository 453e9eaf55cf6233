// The PIN prompt program as its own process, fed by kvpromptfeed in another: the end on the stop
// word, on a writer or host that died; a killed or stopped prompt never blocks the writer; other
// local users can neither read the pipe nor stand in for the service; no log holds a typed digit;
// one secoder notice per user at a time. The users are made for each test (root only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/base/console_user.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/language_files.h"
#include "testing/scoped_env.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;
using testing_support::ChildProcess;
using testing_support::Eventually;

constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
// A verify start for a PIN pad with a 30 s time-out, and the stop with 90 00.
constexpr char kStart[] = "20010000:41040300000080011e";
constexpr char kStop[] = "stop:20020000:9000";

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PromptProcess : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make test users";
        users_.emplace(2);
        ASSERT_TRUE(users_->Ok()) << "cannot make test users";
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        SetConsoleUser(0);
        ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root()), {"KVSU_DE.lan"}));
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "DimDesktop", 1));
        // The prompts' logs (shown when a test fails) and the feeder's files, which the test users write.
        fs::create_directories(Logs());
        ASSERT_EQ(::chmod(Logs().c_str(), 01777), 0);
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "Protocol", 3));
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "ProtocolDir", "C:\\logs"));
        fs::create_directories(Files());
        ASSERT_EQ(::chmod(Files().c_str(), 01777), 0);
        // The root's host runs before any prompt, as it does for the service that starts them.
        ASSERT_NE(platform::client::HostProcessId(), 0u);
    }
    fs::path Files() const { return root() / "feed"; }
    fs::path Logs() const { return root() / "c" / "logs"; }
    void TearDown() override {
        if (HasFailure() && fs::exists(Logs()))
            for (const auto& entry : fs::recursive_directory_iterator(Logs()))
                std::cerr << "== " << entry.path() << "\n" << ReadAll(entry.path());
        prompts_.clear();
        feeder_.reset();
        platform::client::DisconnectHost();
        syshost::StopHost(root());
    }
    uid_t Uid(int user) const { return users_->Uid(user); }
    void SetConsoleUser(int user) {
        const fs::path file = root() / platform::kConsoleUidFile;
        std::ofstream(file) << Uid(user) << "\n";
        ::chmod(file.c_str(), 0644);
    }
    // Runs `program` of the build as the test user `user` (setpriv: real and effective ids, no groups).
    std::unique_ptr<ChildProcess> StartAs(int user, const std::string& program, std::vector<std::string> args) {
        std::vector<std::string> command = {"--reuid=" + std::to_string(Uid(user)), "--regid=" + std::to_string(users_->Gid(user)),
                                            "--clear-groups", (ChildProcess::OwnFolder() / program).string()};
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>("/usr/bin/setpriv", command);
    }
    // The feeder for the console user `user` (run as root, as the service is, or as `asUser`); returns
    // the pipe name once it is made.
    std::string Feed(int user, std::vector<std::string> items, std::optional<int> asUser = std::nullopt,
                     const char* waitMs = "10000") {
        std::vector<std::string> args = {"--uid", std::to_string(Uid(user)), "--name-file", (Files() / "pipe_name").string(),
                                         "--report", (Files() / "report").string(), "--wait-ms", waitMs};
        args.insert(args.end(), items.begin(), items.end());
        feeder_ = asUser ? StartAs(*asUser, "kvpromptfeed", args) : std::make_unique<ChildProcess>("kvpromptfeed", args);
        if (!Eventually([&] { return fs::exists(Files() / "pipe_name") || feeder_->Wait(0) != STILL_ACTIVE; })) return {};
        std::string name;
        std::ifstream(Files() / "pipe_name") >> name;
        fs::remove(Files() / "pipe_name");
        fs::remove(Files() / "report");
        return name;
    }
    ChildProcess& Prompt(int user, std::vector<std::string> args) {
        prompts_.push_back(StartAs(user, "cardprompt", std::move(args)));
        return *prompts_.back();
    }
    ChildProcess& PromptOn(int user, const std::string& pipe) { return Prompt(user, {"-p", pipe, "-r", "Pinpad Reader 53"}); }
    // The prompt has read the start word: the feeder has gone on to what follows it.
    bool FeederPastStart() {
        return Eventually([&] { return fs::exists(Files() / "report") || feeder_->Wait(0) != STILL_ACTIVE; },
                          std::chrono::seconds(20));
    }

    testing_support::ScopedEnv qpa_{"QT_QPA_PLATFORM", "offscreen"};
    std::optional<testing_support::SystemUsers> users_;
    std::unique_ptr<ChildProcess> feeder_;
    std::vector<std::unique_ptr<ChildProcess>> prompts_;
};

TEST_F(PromptProcess, AScriptEndsWithItsStopWord) {
    const std::string pipe = Feed(0, {kStart, "10200001", "10100000", "10100003", kStop});
    ASSERT_FALSE(pipe.empty());
    ChildProcess& prompt = PromptOn(0, pipe);
    EXPECT_EQ(feeder_->Wait(), 0u);
    EXPECT_EQ(prompt.Wait(), 0u);
}

TEST_F(PromptProcess, TheWriterOrTheHostGoneEndsThePrompt) {
    for (const bool killHost : {false, true}) {
        SCOPED_TRACE(killHost ? "host killed" : "writer killed");
        const std::string pipe = Feed(0, {kStart, "flood:4", "sleep:60000"});
        ASSERT_FALSE(pipe.empty());
        ChildProcess& prompt = PromptOn(0, pipe);
        ASSERT_TRUE(FeederPastStart());
        ASSERT_EQ(feeder_->Wait(0), STILL_ACTIVE);
        if (killHost) {
            const std::uint32_t host = platform::client::HostProcessId();
            ASSERT_NE(host, 0u);
            ::kill(static_cast<pid_t>(host), SIGKILL);
        } else {
            feeder_->Kill();
        }
        EXPECT_NE(prompt.Wait(5000), STILL_ACTIVE) << "the prompt ends with its pipe";
        feeder_.reset();
        platform::client::DisconnectHost();
    }
}

// Without its language file the prompt shows a box before it opens the pipe; on a desktop nobody
// answers it, so the host gone must end the prompt all the same (and the box answered, too).
TEST_F(PromptProcess, APromptThatNeverGotItsPipeEndsWithTheHost) {
    fs::remove(root() / "c" / "Windows" / "System32" / "KVSU_DE.lan");
    const std::string pipe = Feed(0, {kStart, kStop}, std::nullopt, "60000");
    ASSERT_FALSE(pipe.empty());
    ChildProcess& prompt = PromptOn(0, pipe);
    // The prompt has read its settings and stands at the box.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& entry : fs::directory_iterator(Logs()))
            if (ReadAll(entry.path()).find("RID: ") != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(prompt.Wait(300), STILL_ACTIVE) << "the box waits for its answer";
    const std::uint32_t host = platform::client::HostProcessId();
    ASSERT_NE(host, 0u);
    ::kill(static_cast<pid_t>(host), SIGKILL);
    EXPECT_NE(prompt.Wait(5000), STILL_ACTIVE) << "the prompt ends with the host";
    platform::client::DisconnectHost();
}

TEST_F(PromptProcess, AKilledOrStoppedPromptNeverBlocksTheWriter) {
    // Killed: the next word fails at once.
    std::string pipe = Feed(0, {kStart, "flood:4", "sleep:1500", "10100000"});
    ASSERT_FALSE(pipe.empty());
    ChildProcess& killed = PromptOn(0, pipe);
    ASSERT_TRUE(FeederPastStart());
    killed.Kill();
    EXPECT_EQ(feeder_->Wait(), 1u);

    // Stopped while 20,000 bytes are written: each write returns within its bound; once the pipe is
    // full the writer counts the prompt as gone.
    pipe = Feed(0, {kStart, "flood:4", "sleep:1000", "flood:20000"});
    ASSERT_FALSE(pipe.empty());
    ChildProcess& stopped = PromptOn(0, pipe);
    ASSERT_TRUE(FeederPastStart());
    ::kill(static_cast<pid_t>(stopped.Pid()), SIGSTOP);
    const DWORD fed = feeder_->Wait();
    ::kill(static_cast<pid_t>(stopped.Pid()), SIGCONT);
    std::istringstream report(ReadAll(Files() / "report"));
    std::string word, rest;
    unsigned long ms = 0, writes = 0, longest = 0;
    while (report >> word >> ms) {
        ++writes;
        longest = std::max(longest, ms);
        std::getline(report, rest);
    }
    EXPECT_LT(longest, 2000u) << "a write waits at most its bound (200 ms) and a little scheduling";
    if (fed == 0) {
        EXPECT_EQ(writes, 5000u) << "all of it fitted into the pipe";
    } else {
        EXPECT_EQ(fed, 1u);
        EXPECT_EQ(rest, " failed");
    }
}

TEST_F(PromptProcess, OtherUsersNeitherReadNorServeThePipe) {
    struct Case {
        const char* what;
        int console;
        int prompt;
        std::optional<int> server;
    };
    const Case cases[] = {
        {"a prompt not run as the console user ends", 0, 1, std::nullopt},
        {"the pipe admits the console user alone", 1, 1, std::nullopt},  // feeder made it for user 0
        {"a pipe served by an unprivileged user shows nothing", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetConsoleUser(c.console);
        // The prompt is done long before the feeder stops waiting for it.
        const std::string pipe = Feed(0, {kStart, kStop}, c.server, "4000");
        ASSERT_FALSE(pipe.empty());
        ChildProcess& prompt = PromptOn(c.prompt, pipe);
        EXPECT_NE(prompt.Wait(), STILL_ACTIVE);
        if (c.server) {
            // The unprivileged server saw its client come and go; the prompt read nothing from it.
            feeder_->Wait();
        } else {
            EXPECT_EQ(feeder_->Wait(), 1u) << "nobody connected";
        }
        feeder_.reset();
    }
}

TEST_F(PromptProcess, NoLogHoldsATypedDigit) {
    const fs::path logs = Logs();
    const std::string pipe = Feed(0, {"30010000:41040000000080011e", "10200007", "10200003", "10100002", "10200008",
                                      "10200006", "10100002", "10200005", "10200004", "stop:30020000:9000"});
    ASSERT_FALSE(pipe.empty());
    EXPECT_EQ(PromptOn(0, pipe).Wait(), 0u);
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(logs)) all += ReadAll(entry.path());
    ASSERT_NE(all.find("Num Key <*>"), std::string::npos) << "the prompt logged its keys";
    for (const char* digit : {"Key <7>", "Key <3>", "Key <8>", "10200007", "10200003", "0x0007", "Key <55>"})
        EXPECT_EQ(all.find(digit), std::string::npos) << digit;
}

TEST_F(PromptProcess, OneSecoderNoticePerUserAtATime) {
    // A notice waits for its user: it stays up until the test ends it.
    ChildProcess& first = Prompt(0, {"-p", "SECODER_INFO", "-d", "01 02 90 00"});
    // Up once it holds the notice's mutex (its start takes seconds on a loaded machine): the name is
    // there when it opens, or when it is refused to this process, which is not that user.
    ASSERT_TRUE(Eventually(
        [] {
            HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Kavira Secoder Warning");
            const DWORD error = GetLastError();
            if (mutex != nullptr) CloseHandle(mutex);
            return mutex != nullptr || error == ERROR_ACCESS_DENIED;
        },
        std::chrono::seconds(60)))
        << "the first notice never came up";
    ASSERT_EQ(first.Wait(0), STILL_ACTIVE);
    ChildProcess& second = Prompt(0, {"-p", "SECODER_INFO"});
    // It ends as soon as it finds the first's mutex; its start alone took 30 s at load 60.
    EXPECT_EQ(second.Wait(90000), 0u) << "the user's second notice is not shown";
    ChildProcess& otherUser = Prompt(1, {"-p", "SECODER_INFO"});
    EXPECT_EQ(otherUser.Wait(1500), STILL_ACTIVE) << "another user's notice does not keep this one away";
    first.Kill();
    first.Wait();
    ChildProcess& third = Prompt(0, {"-p", "SECODER_INFO"});
    EXPECT_EQ(third.Wait(1500), STILL_ACTIVE) << "once the first is gone, the next is shown";
}

}  // namespace
