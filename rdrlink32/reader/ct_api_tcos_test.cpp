/*
 * Runs card commands (destination 0) through a reader whose scripted card either passes or fails
 * the TCOS probe, and compares the exact bytes sent to it. The card gives each kind of command its
 * own recognisable bytes, so an expected value shows which answer it was built from. Open() sets
 * the registry switch, builds the reader and forgets the commands of the start-up; Sent() then
 * lists the probe followed by the conversion.
 */
#include "rdrlink32/reader/ct_api_tcos.h"

#include <gtest/gtest.h>

#include "common/system/registry_values.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace {

using namespace rdrlink_test;

// A TCOS card: it answers the probe, and every other command with a fixed answer per INS that
// shows which command it was.
Bytes TcosCard(const Bytes& c, bool tcos) {
    // 6A 82 (file not found) makes the probe skip its record read, so that card is classed as not
    // TCOS.
    if (c.size() >= 7 && c[1] == 0xA4 && c[5] == 0x11 && c[6] == 0x11)
        return tcos ? Bytes{0x90, 0x00} : Bytes{0x6A, 0x82};
    if (c.size() >= 4 && c[1] == 0xB2 && c[2] == 0x01 && c[3] == 0x04)
        return {'T', 'C', 'O', 'S', ' ', '2', 0x90, 0x00};
    if (c.size() >= 4 && c[1] == 0xB2 && c[3] == 0xDC)
        return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x90, 0x00};
    // Catches the reads that the two more specific B2 checks above let through, so it has to stay
    // behind them.
    if (c.size() >= 2 && c[1] == 0xB2) return {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x90, 0x00};
    if (c.size() >= 5 && c[1] == 0x2A && c[4] == 0x10)
        return {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0x00};
    if (c.size() >= 5 && c[1] == 0x2A) return {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0x90, 0x00};
    if (c.size() >= 7 && c[1] == 0xA4 && c[5] == 0x03 && c[6] == 0x02) return {0x6F, 0x01, 0x90, 0x00};
    return {};
}

class TcosTest : public ReaderTest {
protected:
    void Open(bool switchOn, bool tcosCard) {
        // Written before the reader is made because the constructor reads it, and written for both
        // settings so that no value from an earlier call remains.
        registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey, "Tcos",
                                    switchOn ? 1 : 0);
        state_ = NewState();
        state_->card_script = [tcosCard](const Bytes& c) { return TcosCard(c, tcosCard); };
        reader_ = MakeReader(state_);
        ASSERT_EQ(reader_->CtInit(1, 52), CT_OK);
        state_->commands.clear();
    }
    void TearDown() override {
        // The reader is still null if a test ends before Open() has created it.
        if (reader_) reader_->CtClose();
    }
    std::vector<std::string> Sent() {
        std::vector<std::string> sent;
        for (const Bytes& c : state_->commands) sent.push_back(HexBytes(c.data(), (DWORD)c.size()));
        return sent;
    }

    std::shared_ptr<ScriptedReader::State> state_;
    std::unique_ptr<CCtApiTransportReader> reader_;
};

TEST_F(TcosTest, PutDataBecomesUpdateRecordBetweenTwoSelects) {
    Open(true, true);
    DataResult r = Data(*reader_, 1, 0, Hex("80 DA 01 00 04 11 22 33 44"));
    EXPECT_EQ(r.answer, "6F 01 90 00 ");
    EXPECT_EQ(r.dad, 2);
    EXPECT_EQ(r.sad, 0);
    std::vector<std::string> sent = Sent();
    // Indexes 0 to 4 are the probe and 5 to 7 the three steps of the conversion.
    ASSERT_EQ(sent.size(), 8u) << "five probe requests, then the conversion";
    EXPECT_EQ(sent[0], "20 11 01 01 00 ");
    EXPECT_EQ(sent[3], "00 B2 01 04 00 ");
    EXPECT_EQ(sent[5], "00 A4 02 00 02 00 18 00 ");
    EXPECT_EQ(sent[6], "00 DC 00 00 04 11 22 33 44 ");
    EXPECT_EQ(sent[7], "00 A4 02 00 02 03 02 00 ");
    EXPECT_EQ(state_->dads[0], 1) << "the reset goes to the terminal";

    // Known now: no probe for the next command; a card change probes again.
    state_->commands.clear();
    Data(*reader_, 1, 0, Hex("00 B2 01 04 00"));
    EXPECT_EQ(Sent().size(), 1u) << "READ RECORD with another P2 goes to the card unchanged";
    ScriptedReader::SetCard(*state_, false);
    ScriptedReader::SetCard(*state_, true);
    state_->commands.clear();
    Data(*reader_, 1, 0, Hex("00 B0 00 00 00"));
    // Five probe requests again, then READ BINARY itself, which has no conversion.
    EXPECT_EQ(Sent().size(), 6u);
}

TEST_F(TcosTest, MacReadAnswersRecordAndMac) {
    Open(true, true);
    DataResult r = Data(*reader_, 1, 0, Hex("00 B2 01 DC 16"));
    // The 12 record bytes, then the last PSO's 8 MAC bytes and 90 00.
    EXPECT_EQ(r.answer, "01 02 03 04 05 06 07 08 09 0A 0B 0C C1 C2 C3 C4 C5 C6 C7 C8 90 00 ");
    std::vector<std::string> sent = Sent();
    // After the probe come SELECT, two reads, MSE, PSO, MSE and PSO, which puts the two PSO
    // commands at indexes 9 and 11.
    ASSERT_EQ(sent.size(), 5u + 7u);
    // G (8 record bytes of record 0) + the first 8 bytes of the MAC record.
    EXPECT_EQ(sent[9], "00 2A 84 80 10 A1 A2 A3 A4 A5 A6 A7 A8 01 02 03 04 05 06 07 08 30 ");
    // Bytes 8 to 15 of the PSO answer XOR bytes 8 to 11 of the record, zero-extended.
    EXPECT_EQ(sent[11], "00 2A 84 80 08 19 2A 3B 4C 50 60 70 80 08 ");
}

// Each round opens a new reader, since the switch is read only when the object is built. TearDown
// closes the last one.
TEST_F(TcosTest, EncryptKeyNeedsItsEightBytesAndOtherCardsAreLeftAlone) {
    Open(true, true);
    DataResult r = Data(*reader_, 1, 0, Hex("00 88 00 00 08 01 02 03 04 05 06 07 08"));
    EXPECT_EQ(r.answer, "C1 C2 C3 C4 C5 C6 C7 C8 90 00 ");
    EXPECT_EQ(Sent().back(), "00 2A 84 80 08 01 02 03 04 05 06 07 08 08 ");
    // A command that promises eight bytes and holds three: nothing is read past it.
    state_->commands.clear();
    Data(*reader_, 1, 0, Hex("00 88 00 00 08 01 02 03"));
    // The card is already known from the first command, so the single entry is the short command
    // itself, passed on as it came.
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], "00 88 00 00 08 01 02 03 ");
    reader_->CtClose();

    Open(true, false);
    Data(*reader_, 1, 0, Hex("80 DA 01 00 04 11 22 33 44"));
    // Only the last entry is compared, because the probe's own commands come before it.
    EXPECT_EQ(Sent().back(), "80 DA 01 00 04 11 22 33 44 ") << "not a TCOS card";
    reader_->CtClose();

    Open(false, true);
    Data(*reader_, 1, 0, Hex("80 DA 01 00 04 11 22 33 44"));
    EXPECT_EQ(Sent().size(), 1u) << "switch off: no probe, no conversion";
}

}  // namespace
