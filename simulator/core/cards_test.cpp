// The cards against ISO 7816-4 command/answer pairs.
#include <gtest/gtest.h>

#include "simulator/core/apdu.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"

namespace sim {
namespace {

// Hex in, hex out: the last five characters of an answer are its status word, which RunPairs
// relies on.
std::string Ask(SimCard& card, const std::string& command) { return HexText(card.Transmit(ParseHex(command))); }

struct Pair {
    const char* command;
    const char* answer;  // the whole answer, or "*" + its status word when the data vary
};

// Runs the pairs in order on one card, whose selected file, PIN state and retry count carry over,
// so a pair moved or removed can change what later ones answer.
void RunPairs(SimCard& card, std::initializer_list<Pair> pairs) {
    for (const Pair& p : pairs) {
        std::string answer = Ask(card, p.command);
        std::string expected = p.answer;
        // For "*90 00" the five characters after the star are compared with the end of the answer.
        if (expected[0] == '*') {
            EXPECT_EQ(answer.substr(answer.size() - 5), expected.substr(1)) << p.command;
        } else {
            EXPECT_EQ(answer, expected) << p.command;
        }
    }
}

TEST(ProcessorCardTest, AnswerToResetIsAWellFormedT1Atr) {
    ProcessorCard card;
    Bytes atr = card.Atr();
    EXPECT_EQ(atr[0], 0x3B);
    // The first byte, TS, is outside the check sum, hence the subspan from 1.
    EXPECT_EQ(XorCheck(std::span(atr).subspan(1)), 0x00);  // TCK makes T0 to TCK XOR to zero
    // Index 3 holds TD1 only while a single interface byte stands between T0 and it.
    EXPECT_EQ(atr[3] & 0x0F, 1);                            // TD1 names T=1
    EXPECT_EQ(HexText(HistoricalBytes(atr)), "80 31 80 73 C0 21 C0 52 4B 56");
}

// Walks through the file tree without a PIN. The file 2F02 has 0A = 10 bytes: a read of 4 at
// offset 8 gets the last 2 with 62 82, and offset 0B lies beyond the end and gives 6B 00. The
// records of 0103 are 16 bytes long, so asking for 5 answers 6C 10, the right length in hex.
TEST(ProcessorCardTest, FileSystemSelectReadUpdate) {
    ProcessorCard card;
    card.PowerOn();
    RunPairs(card, {
                  {"00 A4 00 0C 02 3F 00", "90 00"},
                  {"00 A4 00 00 02 2F 02", "62 0B 82 01 01 83 02 2F 02 80 02 00 0A 90 00"},
                  {"00 B0 00 00 00", "5A 08 67 28 00 00 12 34 56 78 90 00"},
                  {"00 B0 00 08 04", "56 78 62 82"},  // fewer bytes than asked: end of file
                  {"00 B0 00 0B 01", "6B 00"},
                  {"00 B2 01 04 00", "69 81"},  // a transparent EF has no records
                  {"00 A4 00 0C 02 50 01", "6A 82"},
                  {"00 A4 04 0C 08 D2 76 00 01 99 4B 56 01", "90 00"},
                  {"00 B0 00 00 00", "69 86"},  // a DF selected, no current EF
                  {"00 A4 00 0C 02 01 01", "90 00"},
                  {"00 B0 00 7E 00", "7E 7F 90 00"},
                  {"00 D6 00 00 02 AA BB", "69 82"},  // the PIN first
                  {"00 A4 00 0C 02 01 02", "90 00"},
                  {"00 B0 00 00 00", "69 82"},
                  {"00 A4 00 0C 02 01 03", "90 00"},
                  {"00 B2 02 04 00", "02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 90 00"},
                  {"00 B2 06 04 00", "6A 83"},
                  {"00 B2 01 04 05", "6C 10"},
                  {"00 A4 00 0C 02 3F 00", "90 00"},  // back to the MF by its id
                  {"00 A4 00 0C 02 2F 00", "90 00"},
                  {"00 B2 01 04 00", "*90 00"},
                  {"80 A4 00 00", "6E 00"},
                  {"00 CA 00 00", "6D 00"},
                  {"00 A4", "67 00"},
              });
}

// The last digit of 63 Cx is the number of tries left: 3 at first, 2 after a wrong PIN. The right
// PIN restores the count, which is why the later failures run C2, C1 and then 69 83. In the
// format-2 block 24 12 34 FF.. the first 2 is the format and the 4 the digit count.
TEST(ProcessorCardTest, PinVerifyChangeAndRetryCounter) {
    ProcessorCard card("1234");
    card.PowerOn();
    RunPairs(card, {
                  {"00 20 00 81", "63 C3"},                         // tries left
                  {"00 20 00 81 08 31 32 33 35 FF FF FF FF", "63 C2"},  // wrong
                  {"00 20 00 01 08 24 12 34 FF FF FF FF FF", "90 00"},  // format 2, resets the count
                  {"00 20 00 81", "90 00"},
                  {"00 20 00 05 04 31 32 33 34", "6A 88"},
                  {"00 A4 00 0C 02 50 00", "90 00"},
                  {"00 A4 00 0C 02 01 02", "90 00"},
                  {"00 B0 00 00 06", "73 65 63 72 65 74 90 00"},
                  {"00 A4 00 0C 02 01 01", "90 00"},
                  {"00 D6 00 00 02 AA BB", "90 00"},
                  {"00 B0 00 00 03", "AA BB 02 90 00"},
                  {"00 24 00 81 08 31 32 33 34 35 36 37 38", "90 00"},  // "1234" to "5678"
                  {"00 20 00 81 04 31 32 33 34", "63 C2"},
                  {"00 20 00 81 04 31 32 33 34", "63 C1"},
                  {"00 20 00 81 04 31 32 33 34", "69 83"},
                  {"00 20 00 81 04 35 36 37 38", "69 83"},  // blocked for good
              });
    // The changed PIN stays stored although the card is blocked by now.
    EXPECT_EQ(card.Pin(), "5678");
    card.PowerOff();
    card.PowerOn();
    // Verification lasts no longer than the card's power.
    EXPECT_FALSE(card.PinVerified());
}

TEST(ProcessorCardTest, GetChallengeGivesFreshBytes) {
    ProcessorCard card;
    card.PowerOn();
    Bytes a = card.Transmit(ParseHex("00 84 00 00 08"));
    Bytes b = card.Transmit(ParseHex("00 84 00 00 08"));
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(HexText(std::span(a).last(2)), "90 00");
    EXPECT_NE(a, b);
    // Without Le no length is asked for, which the card refuses.
    EXPECT_EQ(Ask(card, "00 84 00 00"), "67 00");
}

// The three-byte code opens writing at 40 but not at 10. A wrong code leaves 2 tries; a read of 4
// at FE gets just the 2 bytes up to the end of the 256.
TEST(MemoryCardTest, ReadsFreelyWritesAfterTheSecurityCode) {
    MemoryCard card({0x12, 0x34, 0x56});
    card.PowerOn();
    EXPECT_EQ(HexText(card.Atr()), "A2 13 10 91");
    RunPairs(card, {
                  {"00 A4 00 00 02 3F 00", "90 00"},
                  {"00 B0 00 00 04", "A2 13 10 91 90 00"},
                  {"00 B0 00 FE 04", "FF FF 62 82"},
                  {"00 D6 00 40 01 55", "69 82"},
                  {"00 20 00 00 03 00 00 00", "63 C2"},
                  {"00 20 00 00 03 12 34 56", "90 00"},
                  {"00 D6 00 40 01 55", "90 00"},
                  {"00 D6 00 10 01 55", "6B 00"},  // the protected area
                  {"00 B0 00 40 01", "55 90 00"},
              });
}

}  // namespace
}  // namespace sim
