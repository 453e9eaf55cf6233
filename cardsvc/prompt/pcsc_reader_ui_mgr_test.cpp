// The prompt manager with the recording prompt program as the console user: the words the prompt
// reads and their order, the starts and when none happens, a prompt that dies or stops reading, and
// what another local user (or another process of the console user) can do with the pipe.
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "testing/cardsvc/fake_ctapi_binding.h"
#include "testing/cardsvc/prompt_test_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/thread_activity.h"

namespace {

using UiMgrTest = PromptTest;

TEST_F(UiMgrTest, APinEntryReachesThePromptInOrderAndItsStopClosesThePipe) {
    ASSERT_TRUE(manager_.SendKeyEvent(0x20018003, Bytes("50 01 41"))) << log_.Text();
    const std::vector<std::string> starts = Lines("start");
    ASSERT_EQ(starts.size(), 1u);
    const std::string pipe = "\\\\.\\pipe\\user\\0\\cardprompt_";
    EXPECT_NE(starts[0].find(" [-p] [" + pipe), std::string::npos) << starts[0];
    EXPECT_NE(starts[0].find("] [-d] [50 01 41 ] [-r] [VARNOX Kavira]"), std::string::npos) << starts[0];
    EXPECT_NE(starts[0].find(" uid=" + std::to_string(users_.Uid(0)) + " "), std::string::npos)
        << "as the console user, never the service's own";
    EXPECT_TRUE(manager_.IsConnected());

    // A start word while connected goes into the same pipe; keys; the stop word with its status.
    EXPECT_TRUE(manager_.SendKeyEvent(0x20010000, CMemBlock(DWORD{0})));
    for (DWORD key : {0x10100000u, 0x10100003u, 0x10100004u}) EXPECT_TRUE(manager_.SendKeyEventNoData(key));
    EXPECT_EQ(manager_.GetLastKeyPressed(), 0x10100003u) << "0x10100004 is written, not remembered";
    EXPECT_EQ(manager_.GetLastKeyPressed(), CPcScReaderUiMgr::kNoKey);
    EXPECT_TRUE(manager_.SendKeyEvent(0x20028002, Bytes("63 C2")));
    EXPECT_FALSE(manager_.IsConnected());

    ASSERT_TRUE(WaitForLine("closed " + std::to_string(Pids()[0]))) << log_.Text();
    const std::vector<std::string> words = Lines("word");
    EXPECT_EQ(words, (std::vector<std::string>{"word F0010000", "word 20018003 500141", "word 20010000",
                                               "word 10100000", "word 10100003", "word 10100004",
                                               "word 20028002 63C2"}));
    EXPECT_EQ(Lines("start").size(), 1u) << "the second start word started nothing";
    EXPECT_FALSE(manager_.SendKeyEventNoData(0x10100000)) << "no pipe after the stop";
}

TEST_F(UiMgrTest, PipelessStartsAndTheSecoderWordWithItsCount) {
    // The PIN test of the control request: a manager of its own, no pipe, the unbound reader name.
    RecordingOutput executor;
    EXPECT_TRUE(CPcScReaderUiMgr().ShowPinTestDialog(&executor));
    ASSERT_TRUE(testing_support::Eventually([&] { return Lines("start").size() == 1; }));
    EXPECT_NE(Lines("start")[0].find(" [-p] [TEST] [-d] [] [-r] [VARNOX Kavira]"), std::string::npos);
    EXPECT_EQ(executor.Count("UI-MGR: Prozess erfolgreich gestartet"), 1);

    ASSERT_TRUE(manager_.SendKeyEventNoData(0xF0100000));
    // The secoder notice starts its own program even while a prompt is connected, and its bytes go
    // into the pipe behind a word that counts them.
    EXPECT_TRUE(manager_.SendKeyEvent(CPcScReaderUiMgr::kSecoderWord, Bytes("0C 02 6D 00")));
    EXPECT_TRUE(manager_.IsConnected()) << "the notice's program is not the connected prompt";
    EXPECT_TRUE(manager_.SendKeyEventNoData(0xF0110000));
    ASSERT_TRUE(WaitForLine("closed " + std::to_string(Pids()[1])));
    EXPECT_EQ(Lines("word"),
              (std::vector<std::string>{"word F0010000", "word F0100000", "word F0208004 0C026D00", "word F0110000"}));
    ASSERT_TRUE(testing_support::Eventually([&] { return Lines("start").size() == 3; }));
    EXPECT_NE(Lines("start")[2].find(" [-p] [SECODER_INFO] [-d] [0C 02 6D 00 ]"), std::string::npos);
}

TEST_F(UiMgrTest, NoConsoleUserMeansNoPromptAndTheWordsAreDropped) {
    SetConsoleUser("nobody");
    EXPECT_TRUE(CPcScReaderUiMgr::IsWinlogonSession());
    EXPECT_FALSE(manager_.SendKeyEvent(0x20018003, Bytes("50 01 41")));
    EXPECT_EQ(log_.Count("UI-MGR: ## WTSQueryUserToken Error"), 1);
    EXPECT_FALSE(manager_.SendKeyEvent(CPcScReaderUiMgr::kStackPinCountWord, Bytes("05 00 00 00")));
    EXPECT_EQ(log_.Count("UI-MGR: Input Session is Winlogon Session -> Skip"), 1);
    EXPECT_EQ(manager_.GetLastKeyPressed(), CPcScReaderUiMgr::kNoKey);
    ::usleep(100 * 1000);
    EXPECT_TRUE(Lines("start").empty()) << "never as the service's own user";
}

TEST_F(UiMgrTest, AKilledPromptLosesItsWordsAndTheNextStartStartsANewOne) {
    ASSERT_TRUE(manager_.SendKeyEventNoData(0xF0100000));
    const DWORD first = Pids()[0];
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(testing_support::Eventually([&] { return !manager_.IsConnected(); }));
    EXPECT_FALSE(manager_.SendKeyEventNoData(0x10100000));
    ASSERT_TRUE(manager_.SendKeyEventNoData(0xF0100000)) << log_.Text();
    ASSERT_EQ(Pids().size(), 2u);
    EXPECT_NE(Pids()[1], first);
    EXPECT_TRUE(manager_.SendKeyEventNoData(0xF0110000));
    ASSERT_TRUE(WaitForLine("closed " + std::to_string(Pids()[1])));
}

TEST_F(UiMgrTest, APromptThatStopsReadingLosesItsPipeWithinTheBound) {
    ASSERT_TRUE(manager_.SendKeyEventNoData(0xF0100000));
    const pid_t prompt = static_cast<pid_t>(Pids()[0]);
    ASSERT_EQ(::kill(prompt, SIGSTOP), 0);
    CMemBlock filler(1000);
    for (int i = 0; i < 1000; ++i) filler.AppendByte(0x31);
    int written = 0;
    // The write that finds no room waits for the bound on one word, and no longer: judged on a test
    // clock, which only the writer's waits for room move, so that a slow machine neither stretches
    // nor hides it.
    testing_support::FakeClock clock;
    std::uint64_t lastStart = clock.SteadyMs();
    while (written < 100 && manager_.SendKeyEvent(0x10100000, filler)) {
        ++written;
        lastStart = clock.SteadyMs();
    }
    EXPECT_GE(clock.SteadyMs() - lastStart, CPromptPipe::kWriteBoundMs);
    EXPECT_LE(clock.SteadyMs() - lastStart, CPromptPipe::kWriteBoundMs + 10);
    EXPECT_LT(written, 100) << "a stuck prompt cannot hold the writer";
    EXPECT_FALSE(manager_.IsConnected()) << "the pipe went with the failed write";
    EXPECT_EQ(log_.Count("UI-MGR: Close Pipe"), 1);
    ::kill(prompt, SIGCONT);
}

TEST_F(UiMgrTest, OnlyTheStartedProgramMayReadThePipeAndNoOtherUserMayServeIt) {
    // The started program comes too late for the connect wait: the first client is a stranger. The
    // strangers run before the pipe exists and read its name from a file the moment the manager has
    // made it, so that they meet the connect wait however slowly processes start under load: the
    // console user's other process tries to read, another user tries to read and to serve.
    ::setenv("KAVIRA_PROMPT_DELAY_MS", "30000", 1);
    // The other user's tries come first (while the pipe waits for its client), then the console
    // user's process: each learns the name from a file of its own.
    const std::filesystem::path forOther = record_.parent_path() / "pipe-name-other";
    const std::filesystem::path forConsoleUser = record_.parent_path() / "pipe-name-console";
    std::vector<HANDLE> strangers;
    for (auto [uid, args] :
         {std::pair{users_.Uid(1), std::vector<std::string>{recorder_, "-p", "@" + forOther.string()}},
          std::pair{users_.Uid(1), std::vector<std::string>{recorder_, "--serve", "@" + forOther.string()}},
          std::pair{users_.Uid(0), std::vector<std::string>{recorder_, "-p", "@" + forConsoleUser.string()}}}) {
        platform::SpawnOptions options;
        options.userId = uid;
        options.environment = {"KAVIRA_PROMPT_DELAY_MS=0"};
        DWORD pid = 0;
        HANDLE process = platform::SpawnProcess(recorder_, args, &pid, options);
        ASSERT_NE(process, nullptr);
        strangers.push_back(process);
    }
    std::thread namer([&] {
        std::string text;
        const std::string made = "Pipe erstellt <";
        ASSERT_TRUE(testing_support::Eventually([&] {
            text = log_.Text();
            const size_t at = text.find(made);
            return at != std::string::npos && text.find('>', at) != std::string::npos;
        }));
        const size_t at = text.find(made) + made.size();
        const std::string name = text.substr(at, text.find('>', at) - at);
        auto tell = [&](const std::filesystem::path& file) {
            const std::filesystem::path written = file.string() + ".new";
            std::ofstream(written) << name << "\n";
            ::chmod(written.c_str(), 0644);
            std::filesystem::rename(written, file);
        };
        tell(forOther);
        ASSERT_TRUE(testing_support::Eventually(
            [&] { return !Lines("open failed").empty() && !Lines("serve").empty(); }));
        tell(forConsoleUser);
    });
    EXPECT_FALSE(manager_.SendKeyEventNoData(0xF0100000)) << log_.Text();
    namer.join();
    for (HANDLE process : strangers) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    ::unsetenv("KAVIRA_PROMPT_DELAY_MS");
    EXPECT_EQ(log_.Count("is not the started prompt"), 1) << log_.Text();
    EXPECT_TRUE(Lines("word").empty()) << "not even the hello reached a stranger";
    EXPECT_EQ(Lines("open failed 5").size(), 1u) << Record();
    EXPECT_EQ(Lines("serve 5").size(), 1u) << "nor serve it";
}

// The reader's key relay on the key pipe that the CT-API opens and closes, as in the service.
class KeyRelayTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        context_.m_pDebug = &log_;
        context_.m_sKeyPipeName = platform::UserPipeName(platform::CurrentUserId(), "relay_test_keys");
        BindFakeCtApi(context_, ctApi_);
    }
    void TearDown() override {
        relay().Stop();
        CloseReader();
        PromptTest::TearDown();
    }
    CPcScReaderUiMgr& relay() { return *context_.m_pUiMgr; }
    // The reader library's end of the key pipe, then the CT-API's open, which opens the pipe.
    void OpenReader() {
        server_ = CreateNamedPipeA(context_.m_sKeyPipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                   1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(ctApi_.Open());
        ASSERT_NE(context_.m_hKeyPipe, INVALID_HANDLE_VALUE);
        ConnectNamedPipe(server_, nullptr);
    }
    void GoneServer() {
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }
    void CloseReader() {
        ctApi_.Close();
        GoneServer();
    }
    // Whether the reader's key word reached the manager.
    bool Relayed(DWORD word) {
        DWORD written = 0;
        return WriteFile(server_, &word, 4, &written, nullptr) &&
               testing_support::Eventually([&] { return relay().GetLastKeyPressed() == word; });
    }
    // Starts the relay: the id of its thread, once it sleeps in its wait.
    pid_t StartRelay() {
        const std::set<pid_t> before = testing_support::ThreadIds();
        relay().Start(&context_);
        pid_t thread = 0;
        const bool sleeping = testing_support::Eventually([&] {
            for (pid_t id : testing_support::ThreadIds())
                if (before.count(id) == 0) thread = id;
            return thread != 0 && testing_support::ActivityOf(thread).state == 'S';
        });
        return sleeping ? thread : 0;
    }
    bool Sleeps(pid_t thread) {
        return testing_support::Eventually([&] { return testing_support::ActivityOf(thread).state == 'S'; });
    }

    CPcScReaderContext context_;
    CPcScCtApiDll ctApi_;
    testing_support::FakeCtapi ctapi_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST_F(KeyRelayTest, TheRelaySleepsUntilAWordAndItsStopEndsItWhateverItWaitsFor) {
    for (const bool readerOpen : {true, false}) {
        SCOPED_TRACE(readerOpen ? "on an open key pipe" : "with no key pipe open");
        if (readerOpen) OpenReader();
        // A start after a stop relays as the first one did.
        for (DWORD word : {0x10100001u, 0x10100002u}) {
            const pid_t thread = StartRelay();
            ASSERT_NE(thread, 0);
            if (readerOpen) {
                if (word == 0x10100001u) {
                    const testing_support::ThreadActivity waiting = testing_support::ActivityOver(thread);
                    EXPECT_LE(waiting.wakes, 2u) << "the relay slept until the word came";
                    EXPECT_LE(waiting.cpuTicks, 5u);
                }
                EXPECT_TRUE(Relayed(word));
                ASSERT_TRUE(Sleeps(thread));
            }
            relay().Stop();
        }
        if (readerOpen) CloseReader();
    }
}

TEST_F(KeyRelayTest, TheRelayFollowsTheKeyPipeThroughItsCloseItsBreakAndItsReopen) {
    const pid_t thread = StartRelay();
    ASSERT_NE(thread, 0);
    OpenReader();
    EXPECT_TRUE(Relayed(0x10100001u)) << "the open woke the relay";
    // The CT-API closes the pipe the relay waits on, then opens another.
    ASSERT_TRUE(Sleeps(thread));
    CloseReader();
    OpenReader();
    EXPECT_TRUE(Relayed(0x10100002u)) << log_.Text();
    // The reader's end goes: the relay waits for the next open without turning round on the broken pipe.
    ASSERT_TRUE(Sleeps(thread));
    GoneServer();
    EXPECT_LE(testing_support::ActivityOver(thread).cpuTicks, 5u);
    ctApi_.Close();
    OpenReader();
    EXPECT_TRUE(Relayed(0x10100003u)) << log_.Text();
}

}  // namespace
