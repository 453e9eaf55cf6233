// The reader's side of the block protocol, frames in and frames out on the test clock.
#include <gtest/gtest.h>

#include <memory>

#include "simulator/core/apdu.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/sim_reader.h"
#include "testing/fake_clock.h"

namespace sim {
namespace {

class BlockProtocolTest : public ::testing::Test {
protected:
    explicit BlockProtocolTest(bool cardEventsApart = false) : reader_(*FindModel("vinta"), cardEventsApart) {}

    // Sends NAD PCB INF with LEN and check byte filled in.
    void Send(std::uint8_t nad, std::uint8_t pcb, const Bytes& inf = {}) {
        Bytes block{nad, pcb, static_cast<std::uint8_t>(inf.size())};
        block.insert(block.end(), inf.begin(), inf.end());
        block.push_back(XorCheck(block));
        reader_.ReceiveBlock(block);
    }
    void SendRaw(const std::string& hex) { reader_.ReceiveBlock(ParseHex(hex)); }
    // The next block due, as hex without its check byte (which is verified), or "" when none.
    std::string Next() {
        auto out = reader_.TakeOutput();
        if (!out) return "";
        EXPECT_EQ(out->kind, ReaderOutput::Kind::kBlock);
        Bytes& b = out->bytes;
        EXPECT_EQ(XorCheck(std::span(b).first(b.size() - 1)), b.back()) << HexText(b);
        EXPECT_EQ(b[2] + 4u, b.size());
        b.pop_back();
        return HexText(b);
    }
    void Resync() {
        SendRaw("E2 C0 00 22");
        ASSERT_EQ(Next(), "2E E0 00");
    }
    // A command to a unit with the host's next N(S); the reader's answer INF.
    Bytes Exchange(std::uint8_t dad, const Bytes& command, std::uint8_t* answerNad = nullptr) {
        Send(static_cast<std::uint8_t>(dad << 4 | 2), static_cast<std::uint8_t>(hostNs_ << 6), command);
        hostNs_ ^= 1;
        auto out = reader_.TakeOutput();
        if (!out) return {};
        Bytes& b = out->bytes;
        EXPECT_EQ((b[1] >> 6) & 1, readerNs_) << HexText(b);
        readerNs_ ^= 1;
        if (answerNad) *answerNad = b[0];
        return Bytes(b.begin() + 3, b.end() - 1);
    }

    testing_support::FakeClock clock_;
    SimReader reader_;
    int hostNs_ = 0;
    int readerNs_ = 0;
};

TEST_F(BlockProtocolTest, SilentUntilTheFirstResynchronisationAndAfterClose) {
    Send(0x12, 0x00, ParseHex("20 13 00 80 00"));
    EXPECT_EQ(Next(), "");
    Resync();
    EXPECT_EQ(HexText(Exchange(1, ParseHex("20 13 00 80 00"))), "80 01 00 90 00");
    SendRaw("E2 C1 00 23");  // close notice
    Send(0x12, 0x40, ParseHex("20 13 00 80 00"));
    EXPECT_EQ(Next(), "");
    Resync();  // sequence numbers start again at 0
    hostNs_ = readerNs_ = 0;
    EXPECT_EQ(HexText(Exchange(1, ParseHex("20 13 00 80 00"))), "80 01 00 90 00");
}

TEST_F(BlockProtocolTest, AnswersCarryTheAnsweringUnitAndAlternateSequenceNumbers) {
    Resync();
    std::uint8_t nad = 0;
    Bytes id = Exchange(1, ParseHex("20 13 00 46 00"), &nad);
    EXPECT_EQ(nad, 0x21);
    ASSERT_GT(id.size(), 20u);
    EXPECT_EQ(id[0], 0x46);
    EXPECT_EQ(std::string(id.begin() + 17, id.begin() + 26), "XXV3.4.12");
    reader_.InsertCard(std::make_unique<ProcessorCard>());
    EXPECT_EQ(Next(), "2E E5 00");  // card event among the blocks on this transport
    EXPECT_EQ(HexText(Exchange(1, ParseHex("20 12 01 00 00"))), "90 01");
    EXPECT_EQ(HexText(Exchange(0, ParseHex("00 A4 00 0C 02 3F 00"), &nad)), "90 00");
    EXPECT_EQ(nad, 0x20);  // the card answered
    EXPECT_EQ(HexText(Exchange(13, ParseHex("00 A4 00 00"), &nad)), "90 00");
    EXPECT_EQ(nad, 0x2D);  // the module unit answered
}

TEST_F(BlockProtocolTest, ChainedCommandIsAcknowledgedBlockByBlock) {
    Resync();
    // A 600-byte command in blocks of 255, 255 and 90: OUTPUT with a long text object.
    Bytes text(593, 'a');
    Bytes command = ParseHex("20 17 40 00 00");
    Bytes object;
    AppendObject(object, 0x50, text);
    command.insert(command.end(), object.begin(), object.end());
    ASSERT_EQ(command.size(), 602u);
    command.resize(600);  // the reader sees only what arrives; the command ends malformed
    Send(0x12, 0x20, Bytes(command.begin(), command.begin() + 255));
    EXPECT_EQ(Next(), "21 A0 00");  // acknowledged; the host's next block carries N(S) 1
    Send(0x12, 0x60, Bytes(command.begin() + 255, command.begin() + 510));
    EXPECT_EQ(Next(), "21 80 00");
    Send(0x12, 0x00, Bytes(command.begin() + 510, command.end()));
    EXPECT_EQ(Next(), "21 00 02 67 00");  // the whole 600 bytes came as one command
}

TEST_F(BlockProtocolTest, LongAnswerIsChainedAndEachBlockWaitsForTheHostsAcknowledgement) {
    Resync();
    Send(0x12, 0x00, ParseHex("FF 80 01 00 00"));  // reader information: 756 bytes and 90 00
    auto first = reader_.TakeOutput();
    ASSERT_TRUE(first);
    EXPECT_EQ(HexText(Bytes(first->bytes.begin(), first->bytes.begin() + 3)), "21 20 FE");
    EXPECT_EQ(Next(), "");  // nothing more before the acknowledgement
    SendRaw("12 80 00 92");  // the block with N(S) 0 arrived
    auto second = reader_.TakeOutput();
    ASSERT_TRUE(second);
    EXPECT_EQ(HexText(Bytes(second->bytes.begin(), second->bytes.begin() + 3)), "21 60 FE");
    SendRaw("12 80 00 92");  // acknowledges N(S) 0 again: the reader repeats its last block
    auto again = reader_.TakeOutput();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, second->bytes);
    SendRaw("12 A0 00 B2");
    auto last = reader_.TakeOutput();
    ASSERT_TRUE(last);
    EXPECT_EQ(HexText(Bytes(last->bytes.begin(), last->bytes.begin() + 3)), "21 00 FA");  // 758 - 2 * 254
    EXPECT_EQ(last->bytes[last->bytes.size() - 3], 0x90);
}

TEST_F(BlockProtocolTest, RepeatsOnRequestAndNeverRunsACommandTwice) {
    Resync();
    reader_.InsertCard(std::make_unique<ProcessorCard>());
    EXPECT_EQ(Next(), "2E E5 00");
    Exchange(1, ParseHex("20 12 01 00 00"));
    Bytes challenge = Exchange(0, ParseHex("00 84 00 00 08"));
    ASSERT_EQ(challenge.size(), 10u);
    // The host asks for the answer again (R-block with the wanted N(S) in bit 4).
    SendRaw("12 91 00 83");
    auto repeated = reader_.TakeOutput();
    ASSERT_TRUE(repeated);
    EXPECT_EQ(Bytes(repeated->bytes.begin() + 3, repeated->bytes.end() - 1), challenge);
    // The host sends the same command block again (its N(S) already used): the same answer comes
    // back, not a new challenge.
    hostNs_ ^= 1;
    readerNs_ ^= 1;
    EXPECT_EQ(Exchange(0, ParseHex("00 84 00 00 08")), challenge);
}

TEST_F(BlockProtocolTest, DamagedOrMalformedHostBlockAsksForRetransmission) {
    Resync();
    SendRaw("12 00 05 20 13 00 80 00 00");  // wrong check byte
    EXPECT_EQ(Next(), "21 81 00");  // the block with N(S) 0 is wanted
    SendRaw("12 00 07 20 13 00 80 00 A6");  // LEN says 7, 5 bytes came
    EXPECT_EQ(Next(), "21 82 00");
    EXPECT_EQ(HexText(Exchange(1, ParseHex("20 13 00 80 00"))), "80 01 00 90 00");
}

TEST_F(BlockProtocolTest, KeypadDialogueSendsKeyEventsAndWaitingTimeExtensions) {
    Resync();
    reader_.InsertCard(std::make_unique<ProcessorCard>("1234"));
    EXPECT_EQ(Next(), "2E E5 00");
    Exchange(1, ParseHex("20 12 01 00 00"));
    Send(0x12, static_cast<std::uint8_t>(hostNs_ << 6),
         ParseHex("20 18 01 00 11 52 0F 01 06 00 20 00 01 08 FF FF FF FF FF FF FF FF 00"));
    EXPECT_EQ(Next(), "");
    EXPECT_EQ(reader_.Display()[0], "PIN eingeben");
    reader_.PressKey(Key::k1);
    reader_.PressKey(Key::k2);
    EXPECT_EQ(Next(), "2E C4 00");
    EXPECT_EQ(Next(), "2E C4 00");
    EXPECT_EQ(reader_.Display()[1], "**");
    clock_.Advance(BlockProtocolReader::kWtxIntervalMs);
    reader_.Poll();
    EXPECT_EQ(Next(), "2E C3 01 01");
    SendRaw("E2 E3 00 01");
    reader_.TypePin("34");
    EXPECT_EQ(Next(), "2E C4 00");
    EXPECT_EQ(Next(), "2E C4 00");
    EXPECT_EQ(Next(), "2E F4 00");  // OK
    EXPECT_EQ(Next(), "20 40 02 90 00");  // the card's answer, from the card
    reader_.WithCard([](SimCard* card) { EXPECT_TRUE(static_cast<ProcessorCard*>(card)->PinVerified()); });
}

class CardEventsApartTest : public BlockProtocolTest {
protected:
    CardEventsApartTest() : BlockProtocolTest(true) {}
};

TEST_F(CardEventsApartTest, CardEventsGoOutApartEvenBeforeSynchronisation) {
    reader_.InsertCard(std::make_unique<MemoryCard>());
    auto in = reader_.TakeOutput();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->kind, ReaderOutput::Kind::kCardEvent);
    EXPECT_EQ(HexText(in->bytes), "2E E6");
    reader_.RemoveCard();
    auto out = reader_.TakeOutput();
    ASSERT_TRUE(out);
    EXPECT_EQ(HexText(out->bytes), "2E F6");
}

struct FaultCase {
    const char* name;
    const char* fault;
    const char* expected;  // the blocks the reader sends for one GET STATUS, joined by "|"; "!" marks a wrong check byte
};

class FaultTest : public BlockProtocolTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, OneGetStatusUnderTheFault) {
    Resync();
    ASSERT_TRUE(reader_.ScriptFault(GetParam().fault));
    Send(0x12, 0x00, ParseHex("20 13 00 80 00"));
    std::string seen;
    for (auto out = reader_.TakeOutput(); out; out = reader_.TakeOutput()) {
        if (!seen.empty()) seen += "|";
        Bytes& b = out->bytes;
        bool checkOk = XorCheck(std::span(b).first(b.size() - 1)) == b.back();
        b.pop_back();
        seen += HexText(b) + (checkOk ? "" : "!");
    }
    EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"none", "clear", "21 00 05 80 01 00 90 00"},
                      FaultCase{"dropped", "drop 1", ""},
                      FaultCase{"corrupted", "corrupt 1", "21 00 05 DA 01 00 90 00"},
                      FaultCase{"wrong_check_byte", "bad-check 1", "21 00 05 80 01 00 90 00!"},
                      FaultCase{"host_block_damaged", "damage-host 1", "21 81 00"},
                      FaultCase{"host_block_lost", "lose-host 1", ""},
                      FaultCase{"waiting_time_extensions", "wtx 2", "2E C3 01 01|2E C3 01 01|21 00 05 80 01 00 90 00"},
                      FaultCase{"silence", "silence", ""},
                      FaultCase{"answer_late", "answer-delay 500", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderFaultsTest, OnlyTheListedTextsAreTaken) {
    struct Case {
        const char* text;
        bool taken;
    };
    for (const Case& c : {Case{"drop", true}, Case{"drop 3", true}, Case{"silence", true}, Case{"silence 0", true},
                          Case{"resync", true}, Case{"fly 1", false}, Case{"drop x", false}, Case{"drop -1", false},
                          Case{"drop 99999999999", false}, Case{"wtx 2 3", false}, Case{"resync 2", false},
                          Case{"answer-delay 86400001", false}}) {
        ReaderFaults faults;
        EXPECT_EQ(faults.Apply(c.text, 0), c.taken) << c.text;
    }
    ReaderFaults faults;
    ASSERT_TRUE(faults.Apply("drop 3", 0));
    ASSERT_TRUE(faults.Apply("drop", 0));
    EXPECT_EQ(faults.dropAnswers, 4);
    ASSERT_TRUE(faults.Apply("clear", 0));
    EXPECT_EQ(faults.dropAnswers, 0);
}

TEST_F(BlockProtocolTest, DelayedAnswersFallDueOnTheClock) {
    ASSERT_TRUE(reader_.ScriptFault("resync-delay 1500"));
    SendRaw("E2 C0 00 22");
    EXPECT_EQ(Next(), "");
    ASSERT_TRUE(reader_.NextDueMs());
    clock_.Advance(1500);
    EXPECT_EQ(Next(), "2E E0 00");
}

TEST_F(BlockProtocolTest, ReaderAsksForResynchronisationAndRestartsItsSequenceNumbers) {
    Resync();
    Exchange(1, ParseHex("20 13 00 80 00"));
    ASSERT_TRUE(reader_.ScriptFault("resync"));
    reader_.Poll();
    EXPECT_EQ(Next(), "2E C0 00");
    SendRaw("E2 E0 00 02");
    hostNs_ = readerNs_ = 0;
    EXPECT_EQ(HexText(Exchange(1, ParseHex("20 13 00 80 00"))), "80 01 00 90 00");
}

TEST_F(BlockProtocolTest, SilenceEndsWhenItsTimeIsUp) {
    Resync();
    ASSERT_TRUE(reader_.ScriptFault("silence 3000"));
    Send(0x12, 0x00, ParseHex("20 13 00 80 00"));
    EXPECT_EQ(Next(), "");
    clock_.Advance(3000);
    Send(0x12, 0x00, ParseHex("20 13 00 80 00"));
    EXPECT_EQ(Next(), "21 00 05 80 01 00 90 00");
}

// The reader's log keeps its last lines within both of its bounds, whatever the lines carry: a
// reader that exchanges long blocks for days stays at its size.
TEST_F(BlockProtocolTest, TheLogKeepsItsLastLinesWithinItsLineAndByteBounds) {
    for (int i = 0; i < 3000; ++i) reader_.Note("block " + std::to_string(i) + " " + std::string(700, 'A'));
    auto log = reader_.Log();
    std::size_t bytes = 0;
    for (const std::string& line : log) bytes += line.size();
    EXPECT_LE(bytes, SimReader::kLogBytes);
    EXPECT_GT(bytes, SimReader::kLogBytes - 1000);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("block 2999 "), std::string::npos);
    // Short lines (the time stamp and a number): the line bound holds first.
    for (int i = 0; i < 5000; ++i) reader_.Note(std::to_string(i));
    log = reader_.Log();
    EXPECT_EQ(log.size(), SimReader::kLogLines);
    EXPECT_TRUE(log.front().ends_with(" 1000")) << log.front();
    EXPECT_TRUE(log.back().ends_with(" 4999")) << log.back();
}

}  // namespace
}  // namespace sim
