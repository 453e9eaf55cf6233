/*
 * Sends terminal commands (destination 1, source 1) to a reader object built over a scripted
 * reader and checks what comes back. The evidence comes from three places: the answer with its
 * addresses, the list of commands that reached the scripted reader, and the key words read from
 * the pipe. The scripted state is shared with the running reader, so a test changes the typed PIN
 * or the PIN answer between two commands. Reader and pipe keep their state within a test, which
 * makes the order of the commands part of what is checked.
 */
#include "rdrlink32/reader/ct_api_bcs.h"

#include <gtest/gtest.h>

#include <thread>

#include "rdrlink32/reader/key_pipe.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace {

using namespace rdrlink_test;

struct KeyEvent {
    DWORD word;
    Bytes extra;
};

// Reads until the pipe has no further event, so each call returns just the words sent since the
// previous drain. The exact event counts in the tests rest on that.
std::vector<KeyEvent> Drain(CKeyPipeReader& pipe) {
    std::vector<KeyEvent> events;
    KeyEvent event;
    while (pipe.ReadEvent(event.word, event.extra)) events.push_back(event);
    return events;
}

class CtBcsTest : public ReaderTest {
protected:
    void SetUp() override {
        state_ = NewState();
        reader_ = MakeReader(state_);
        ASSERT_EQ(reader_->CtInit(1, 52), CT_OK);
        ASSERT_EQ(keys_.Open(52), 0u);
    }
    void TearDown() override {
        keys_.Close();
        reader_->CtClose();
    }

    // Held by the test as well as by the reader, which lets a test change the script while the
    // reader is open.
    std::shared_ptr<ScriptedReader::State> state_;
    std::unique_ptr<CCtApiTransportReader> reader_;
    CKeyPipeReader keys_;
};

// Every terminal command of CT-BCS with its answer: what the reader answers is forwarded, what the
// library answers itself comes back from the terminal (DAD 2, SAD 1) without the reader seeing it.
TEST_F(CtBcsTest, TableOfTerminalCommandsAndAnswers) {
    // The command is hex text; the answer is compared as text too, which is why every expected
    // string ends in a blank.
    struct Case {
        const char* command;
        const char* answer;
        bool reachesReader;
        const char* what;
    } cases[] = {
        {"20 11 00 00 00", "90 00 ", true, "RESET CT"},
        {"20 12 01 01 00", "3B 88 80 01 00 73 C8 40 13 00 90 00 71 90 00 ", true, "REQUEST ICC with ATR"},
        {"20 13 00 80 00", "80 01 05 90 00 ", true, "GET STATUS of the card"},
        {"20 13 00 46 00", "46 0A 4B 56 20 50 50 20 32 2E 31 30 90 00 ", true, "GET STATUS manufacturer"},
        {"20 14 01 00 00", "90 00 ", true, "DEACTIVATE"},
        {"20 15 01 00 00", "90 00 ", true, "EJECT ICC"},
        {"20 16 01 00 00", "31 32 90 00 ", true, "INPUT"},
        {"20 17 01 00 03 41 42 43", "90 00 ", true, "OUTPUT"},
        {"20 1F 01 00", "90 00 ", true, "RESET of unit 1 goes on"},
        {"20 1F 02 00", "6A 80 ", false, "RESET of another unit"},
        {"80 60 00 00 03 11 01 07", "90 00 ", false, "interface parameter accepted"},
        {"80 60 00 00 03 11 01 08", "6A 80 ", false, "interface parameter out of range"},
        {"80 60 00 00 03 14 01 00", "6A 85 ", false, "unknown interface parameter"},
        {"80 60 02 00 00", "6A 00 ", false, "interface parameter with P1 2"},
        {"80 60 00 00 06 10 01 00 21 01 55", "90 00 ", false, "accepted without a check"},
        {"80 71 00 05", "6A 80 ", false, "wait without a freeze mode"},
        {"80 70 00 00 03 30 01 02", "6A 80 ", false, "freeze mode 2"},
        {"80 70 00 00 06 30 01 01 30 01 03", "6A 85 ", false, "two freeze objects"},
        {"80 70 01 00 03 30 01 01", "6A 00 ", false, "freeze with P1 1"},
        {"80 70 00 00 03 30 01 01", "90 00 ", false, "freeze mode 1"},
        {"80 71 00 05", "90 00 ", false, "wait for a card that is there"},
        {"00 A4 00 00 02 3F 00", "00 2D 00 2D 88 00 00 00 00 00 90 00 ", false, "SELECT of the master file"},
        {"00 A4 00 00 02 FF 10", "00 0B 00 0B 08 00 00 00 00 00 90 00 ", false, "SELECT of the host file"},
        {"00 B0 00 00 00", "01 05 4B 56 55 53 42 02 02 00 01 90 00 ", false, "READ BINARY of it"},
        {"00 A4 00 00 01 3F", "67 00 ", false, "SELECT without a whole file id"},
        {"20 99 00 00 00", "6D 00 ", true, "unknown terminal command goes to the reader"},
    };
    ScriptedReader::SetCard(*state_, true);  // the card state is known from the first card event on
    // The rows run in order on one reader and build on each other. 80 71 00 05 is refused with 6A
    // 80 while no freeze mode is set, and the same bytes give 90 00 once mode 1 has been accepted.
    // READ BINARY likewise returns the file that the SELECT before it chose.
    for (const Case& c : cases) {
        // Without this, a command forwarded for an earlier row would count as reaching the reader
        // in this one.
        state_->commands.clear();
        DataResult r = Data(*reader_, 1, 1, Hex(c.command));
        EXPECT_EQ(r.result, CT_OK) << c.what;
        EXPECT_EQ(r.answer, c.answer) << c.what;
        EXPECT_EQ(r.dad, 2) << c.what;
        EXPECT_EQ(r.sad, 1) << c.what;
        EXPECT_EQ(!state_->commands.empty(), c.reachesReader) << c.what;
    }
    // The wait ran after the freeze command, so this also shows that waiting does not clear the
    // mode.
    EXPECT_EQ(reader_->GetFreezeMode(), 1u);
}

// Data() blocks while it waits, so the card has to be inserted from a second thread. Either order
// of the two threads passes: if the insertion wins, the wait finds the card already there and
// answers 90 00 as well.
TEST_F(CtBcsTest, WaitForACardEndsAtTheInsertion) {
    ScriptedReader::SetCard(*state_, false);
    ASSERT_EQ(Data(*reader_, 1, 1, Hex("80 70 00 00 03 30 01 01")).answer, "90 00 ");
    std::thread insert([this] { ScriptedReader::SetCard(*state_, true); });
    DataResult r = Data(*reader_, 1, 1, Hex("80 71 01 00"));
    // Joined before the next ASSERT, because a fatal assertion leaves the function and destroying
    // a thread that is still joinable ends the program.
    insert.join();
    EXPECT_EQ(r.answer, "90 00 ");
    // Waiting for a removal that does not come ends at the time-out with 62 00.
    ASSERT_EQ(Data(*reader_, 1, 1, Hex("80 70 00 00 03 30 01 03")).answer, "90 00 ");
    EXPECT_EQ(Data(*reader_, 1, 1, Hex("80 71 00 00")).answer, "62 00 ");
}

// Four dialogues run one after another on the same reader, with a drain after each so that their
// words do not mix. The time-out of 30 (1E) differs from the initial 15, so the first dialogue
// proves that tag 80 was read.
TEST_F(CtBcsTest, Class2VerificationSendsStartKeysAndStopWithThePromptAndTheAnswer) {
    // PERFORM VERIFICATION: timeout 30 s, prompt "PIN", the command to complete.
    DataResult r =
        Data(*reader_, 1, 1, Hex("20 18 01 00 10 80 01 1E 50 03 50 49 4E 52 06 00 20 00 81 08 24"));
    EXPECT_EQ(r.answer, "90 00 ");
    EXPECT_EQ(reader_->GetPinTimeout(), 30u);
    std::vector<KeyEvent> events = Drain(keys_);
    ASSERT_EQ(events.size(), 6u);
    // The mask drops the low 15 bits, which hold the length of the extra bytes; the next line
    // checks them. Here the length is 12 + 5 + 3 + 8 + 12 + 6 = 46. The command had tag 80 before
    // tag 50, yet the prompt comes first in the extra bytes.
    EXPECT_EQ(events[0].word & 0xFFFF8000, eKeyAppPv2Start | kKeyExtraFlag);
    EXPECT_EQ(events[0].word & kKeyMaxExtra, events[0].extra.size());
    // F2 identity, 50, 80, 52 as they came, 40 identity, 41 the ReaderId.
    EXPECT_EQ(HexBytes(events[0].extra.data(), (DWORD)events[0].extra.size()),
              "F2 0A 4B 56 20 50 50 20 32 2E 31 30 50 03 50 49 4E 80 01 1E 52 06 00 20 00 81 08 24 "
              "40 0A 4B 56 20 50 50 20 32 2E 31 30 41 04 02 00 00 00 ");
    // The whole word is compared, so a key word does not tell which digit was typed.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(events[i].word, eKeyNum);
    // The 2 is the length of the extra bytes, which are the status word of the answer.
    EXPECT_EQ(events[5].word, eKeyAppPv2Stop | kKeyExtraFlag | 2);
    EXPECT_EQ(events[5].extra, Bytes({0x90, 0x00}));

    // The log shows neither the PIN command's data nor the prompt list's bytes.
    std::string log = channel_.Log();
    EXPECT_EQ(log.find("81 08 24"), std::string::npos) << log;

    // Show-dialog 0: no start and no stop word, the PIN entry still runs; a wrong PIN is answered.
    {
        // The inner block releases the mutex before Data() is called.
        std::lock_guard guard(state_->mutex);
        state_->typed = "9999";
    }
    r = Data(*reader_, 1, 1, Hex("20 18 01 00 03 F0 01 00"));
    // 63 C2 is the ISO 7816 status for a failed verification with two tries left.
    EXPECT_EQ(r.answer, "63 C2 ");
    events = Drain(keys_);
    ASSERT_EQ(events.size(), 4u);
    for (const KeyEvent& e : events) EXPECT_EQ(e.word, eKeyNum);
    EXPECT_EQ(reader_->GetPinTimeout(), 30u) << "no tag 0x80 leaves the timeout";

    // MODIFY VERIFICATION: the modification words.
    Data(*reader_, 1, 1, Hex("20 19 01 00 03 51 01 41"));
    events = Drain(keys_);
    ASSERT_GE(events.size(), 2u);
    // This wider mask also removes the extra flag and the length, so the check does not depend on
    // the prompt data.
    EXPECT_EQ(events.front().word & 0xFFFF0000, eKeyAppMv2Start);
    EXPECT_EQ(events.back().word & 0xFFFF0000, eKeyAppMv2Stop);

    // FF FF and FF FE: PIN entry start and end, then to the reader.
    state_->commands.clear();
    Data(*reader_, 1, 1, Hex("FF FF 00 00"));
    Data(*reader_, 1, 1, Hex("FF FE 00 00"));
    events = Drain(keys_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].word, eKeyPinEntryStart);
    EXPECT_EQ(events[1].word, eKeyPinEntryStop);
    EXPECT_EQ(state_->commands.size(), 2u);
}

// With nothing typed there are no digit words: the pipe holds start, stop and notice. The notice
// has to come after the stop word, which already carries 6A 03.
TEST_F(CtBcsTest, TheFirmwareNoticeFollowsA6A03FromTheTerminal) {
    {
        std::lock_guard guard(state_->mutex);
        state_->pinAnswer = {0x6A, 0x03};
        state_->typed = "";
    }
    EXPECT_EQ(Data(*reader_, 1, 1, Hex("20 18 01 00 00")).answer, "6A 03 ");
    std::vector<KeyEvent> events = Drain(keys_);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].word, eKeyAppPv2Stop | kKeyExtraFlag | 2);
    EXPECT_EQ(events[1].extra, Bytes({0x6A, 0x03}));
    EXPECT_EQ(events[2].word, eKeyFirmwareNotice);
}

// Uses the plain ReaderTest fixture because the model name must be in the state before the reader
// is made, while CtBcsTest builds its default reader in SetUp.
TEST_F(ReaderTest, Class3ReadersSendTheirOwnWords) {
    auto state = NewState("KV ECV 3.00");
    auto reader = MakeReader(state);
    ASSERT_EQ(reader->CtInit(1, 52), CT_OK);
    EXPECT_EQ(reader->GetModelClass(), eModelVinta);
    CKeyPipeReader keys;
    ASSERT_EQ(keys.Open(52), 0u);
    EXPECT_EQ(Data(*reader, 1, 1, Hex("20 19 01 00 03 80 01 0F")).answer, "90 00 ");
    std::vector<KeyEvent> events = Drain(keys);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.front().word & 0xFFFF0000, eKeyAppMv3Start);
    // Identity (2 + 11 bytes) and time-out (3 bytes) are all that is sent; the 40 and 41 objects
    // of the class-2 start word are absent.
    EXPECT_EQ(HexBytes(events.front().extra.data(), (DWORD)events.front().extra.size()),
              "F2 0B 4B 56 20 45 43 56 20 33 2E 30 30 80 01 0F ");
    // A modification starts with its own word but ends with the verification's stop word, and that
    // one carries no status bytes.
    EXPECT_EQ(events.back().word, eKeyAppPv3Stop);
    keys.Close();
    reader->CtClose();
}

}  // namespace
