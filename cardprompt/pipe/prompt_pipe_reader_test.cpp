// The prompt pipe's reader against a real pipe: words and extra bytes in order however the writes cut
// them, extra bytes that never come, a writer that goes away, a name with no pipe; the UI thread's
// watch reading in its own event loop, and the reader's thread taking over what the UI leaves.
#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "cardprompt/pipe/prompt_pipe_ui_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_application.h"
#include "testing/prompt_pipe_writer.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using PromptPipeReaderTest = testing_support::TempRootTest;

constexpr std::uint32_t kWaitMs = 5000;

std::string PipeName() { return platform::UserPipeName(platform::CurrentUserId(), "prompt_test"); }

HANDLE MakeServer() {
    return CreateNamedPipeA(PipeName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT,
                            1, 4096, 4096, 10, nullptr);
}

void Write(HANDLE pipe, const std::vector<BYTE>& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

std::vector<BYTE> WordBytes(DWORD word) {
    return {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8), static_cast<BYTE>(word >> 16),
            static_cast<BYTE>(word >> 24)};
}

TEST_F(PromptPipeReaderTest, WordsInOrderAcrossCutWrites) {
    HANDLE server = MakeServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    CPromptPipeReader reader;
    ASSERT_EQ(reader.Open(PipeName()), ERROR_SUCCESS);
    ConnectNamedPipe(server, nullptr);
    reader.Start();

    // The stop word with three extra bytes, cut inside the word and inside the extra bytes.
    std::vector<BYTE> stop = WordBytes(0x20028003);
    Write(server, WordBytes(0xF0010000));
    Write(server, {stop[0], stop[1]});
    Write(server, {stop[2], stop[3], 0x01});
    Write(server, {0x90, 0x00});
    Write(server, WordBytes(0x10200005));

    PromptWord word;
    ASSERT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Word);
    EXPECT_EQ(word.word, 0xF0010000u);
    EXPECT_TRUE(word.extra.empty());
    ASSERT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Word);
    EXPECT_EQ(word.word, 0x20020003u);
    EXPECT_EQ(word.extra, (std::vector<BYTE>{0x01, 0x90, 0x00}));
    ASSERT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Word);
    EXPECT_EQ(word.word, 0x10200005u);

    // The writer goes away: the words before stay readable, then the break.
    Write(server, WordBytes(0xF0000000));
    CloseHandle(server);
    ASSERT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Word);
    EXPECT_EQ(word.word, 0xF0000000u);
    EXPECT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Broken);
    EXPECT_EQ(reader.Take(word), CPromptPipeReader::Result::Broken);
}

TEST_F(PromptPipeReaderTest, ExtraBytesThatNeverComeBreakThePipe) {
    HANDLE server = MakeServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    CPromptPipeReader reader({}, 100);
    ASSERT_EQ(reader.Open(PipeName()), ERROR_SUCCESS);
    ConnectNamedPipe(server, nullptr);
    reader.Start();
    std::vector<BYTE> bytes = WordBytes(0x20028004);
    bytes.push_back(0x90);
    Write(server, bytes);
    PromptWord word;
    EXPECT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Broken);
    reader.Close();
    CloseHandle(server);
}

// The host gone: another thread found it first and its handles went with it, the reader's pipe
// too, while the writer still holds its end.
TEST_F(PromptPipeReaderTest, AHandleTheLostHostTookAlongBreaksThePipe) {
    HANDLE server = MakeServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    CPromptPipeReader reader;
    ASSERT_EQ(reader.Open(PipeName()), ERROR_SUCCESS);
    ConnectNamedPipe(server, nullptr);
    Write(server, WordBytes(0xF0010000));
    platform::client::DisconnectHost();
    reader.Start();
    PromptWord word;
    EXPECT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Broken);
    reader.Close();
}

// The UI thread's side: a desktop, and a reader connected to a fresh pipe.
class PromptPipeUiReadTest : public PromptPipeReaderTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
        server = MakeServer();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        ASSERT_EQ(reader.Open(PipeName()), ERROR_SUCCESS);
        ConnectNamedPipe(server, nullptr);
    }
    platform::ui::testing::UiTestDriver ui;
    HANDLE server = INVALID_HANDLE_VALUE;
    CPromptPipeReader reader;
};

// No reader thread at all: the UI's wait for messages ends for the bytes, and every word comes in
// order past a full queue (the watch stops while the queue is full and goes on once words were
// taken), then the break.
TEST_F(PromptPipeUiReadTest, TheUiWatchReadsInOrderPastAFullQueue) {
    CPromptPipeUiWatch watch(reader);
    constexpr DWORD kWords = CPromptPipeReader::kQueueLimit + 100;
    std::vector<BYTE> bytes;
    std::vector<DWORD> sent;
    for (DWORD i = 0; i < kWords; ++i) {
        sent.push_back(0x10200000 | i);
        for (BYTE b : WordBytes(sent.back())) bytes.push_back(b);
    }
    Write(server, bytes);
    CloseHandle(server);

    std::vector<DWORD> taken;
    PromptWord word;
    CPromptPipeReader::Result result = CPromptPipeReader::Result::Empty;
    for (int turn = 0; turn < 4 * static_cast<int>(kWords) && result != CPromptPipeReader::Result::Broken; ++turn) {
        watch.Resume();
        result = reader.Take(word);
        if (result == CPromptPipeReader::Result::Word)
            taken.push_back(word.word);
        else if (result == CPromptPipeReader::Result::Empty)
            platform::ui::WaitForMessages(kWaitMs);
    }
    EXPECT_EQ(taken, sent);
    EXPECT_EQ(result, CPromptPipeReader::Result::Broken);
}

// The UI thread is away (a synchronous sound): the reader's thread takes over the bytes the watch
// leaves unread, and a host that went still breaks the pipe.
TEST_F(PromptPipeUiReadTest, TheReaderThreadTakesOverWhatTheUiLeavesUnread) {
    {
        CPromptPipeUiWatch watch(reader);
        reader.Start();
        Write(server, WordBytes(0x10200001));
        PromptWord word;
        ASSERT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Word);
        EXPECT_EQ(word.word, 0x10200001u);
        platform::client::DisconnectHost();
        EXPECT_EQ(reader.Wait(word, kWaitMs), CPromptPipeReader::Result::Broken);
    }
    reader.Close();
}

TEST_F(PromptPipeReaderTest, OpenFailures) {
    CPromptPipeReader reader;
    EXPECT_EQ(reader.Open(""), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_NE(reader.Open(PipeName()), static_cast<DWORD>(ERROR_SUCCESS));
    PromptWord word;
    EXPECT_EQ(reader.Take(word), CPromptPipeReader::Result::Empty);
}

// The service's side as the writer plays it: hello word, digits, a stop with its status, then the
// pipe closed; the prompt reads all of it and then the break.
TEST_F(PromptPipeReaderTest, ServiceScriptThenClose) {
    testing_support::CPromptPipeWriter writer;
    ASSERT_TRUE(writer.Create(platform::CurrentUserId()));
    CPromptPipeReader reader;
    ASSERT_EQ(reader.Open(writer.GetName()), ERROR_SUCCESS);
    ASSERT_TRUE(writer.WaitForReader(kWaitMs));
    reader.Start();
    ASSERT_TRUE(writer.Send(0x20010000, std::vector<BYTE>(12, 0x41)));
    ASSERT_TRUE(writer.Send(0x10200004));
    ASSERT_TRUE(writer.SendStop(0x20020000, {0x90, 0x00}));
    std::vector<DWORD> words;
    PromptWord word;
    while (reader.Wait(word, kWaitMs) == CPromptPipeReader::Result::Word) words.push_back(word.word);
    // Bit 15 is cleared; the count of extra bytes stays in the data, as the dialogs expect.
    EXPECT_EQ(words, (std::vector<DWORD>{0xF0010000, 0x2001000C, 0x10200004, 0x20020002}));
    EXPECT_EQ(word.extra, (std::vector<BYTE>{0x90, 0x00}));
}

// A prompt that stops reading never blocks the writer for long, and a prompt that went away fails
// the next write at once.
TEST_F(PromptPipeReaderTest, WritesNeverBlock) {
    testing_support::CPromptPipeWriter writer;
    ASSERT_TRUE(writer.Create(platform::CurrentUserId()));
    HANDLE client = CreateFileA(writer.GetName().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(writer.WaitForReader(kWaitMs));
    int sent = 0;
    while (sent < 20000 && writer.Send(0x10200001)) sent += 4;
    EXPECT_LT(sent, 20000);  // the pipe filled up and the write gave up within its bound
    CloseHandle(client);
    EXPECT_FALSE(writer.Send(0x10200001));
}

}  // namespace
