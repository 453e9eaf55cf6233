/*
 * Checks the status word helpers on short and long blocks, and the cycle in which a response is
 * ready, hands out its length and is prepared again.
 */
#include "common/data/apdu.h"

#include <gtest/gtest.h>

namespace {

TEST(ApduTest, AddressesAndStatusWords) {
    CApdu plain;
    EXPECT_EQ(plain.m_nDad, 14u);
    EXPECT_EQ(plain.m_nSad, 14u);
    EXPECT_EQ(plain.GetCapacity(), 100u);

    CApduCommand command(1, "20 12 01 01 00");
    EXPECT_EQ(command.m_nDad, 1u);
    EXPECT_EQ(command.m_nSad, 2u);
    EXPECT_EQ(command.GetLength(), 5u);

    CApdu answer("61 10 90 00");
    EXPECT_EQ(answer.GetSW(), 0x9000);
    EXPECT_EQ(answer.GetSW1(), 0x90);
    EXPECT_EQ(answer.GetSW2(), 0x00);
    // Only the last two bytes go, so the bytes before them, 61 10, are read as the status word
    // from then on.
    EXPECT_TRUE(answer.StripStatusWord());
    EXPECT_EQ(answer.GetHexText(), "61 10 ");
    EXPECT_EQ(answer.GetSW(), 0x6110);

    // One byte is too short for a status word, so even SW1 reads as 0 and nothing is stripped.
    CApdu one("90");
    EXPECT_EQ(one.GetSW(), 0);
    EXPECT_EQ(one.GetSW1(), 0);
    EXPECT_FALSE(one.StripStatusWord());
}

TEST(ApduTest, ResponsePreparesAgainOnlyAfterItsLengthWasHandedOut) {
    CApduResponse response;
    EXPECT_EQ(response.GetLength(), 2048u);
    EXPECT_TRUE(response.IsReady());

    response.SetAt(0, 0x77);
    response.Prepare();  // still ready: left as it is
    EXPECT_EQ(response[0], 0x77);

    DWORD* length = response.GetLengthPtr();
    EXPECT_FALSE(response.IsReady());
    *length = 4;
    // The pointer leads to the live length, so the written 4 counts at once, before any Prepare.
    EXPECT_EQ(response.GetLength(), 4u);
    response.Prepare();
    EXPECT_EQ(response.GetLength(), 2048u);
    EXPECT_EQ(response[0], 0);
    EXPECT_TRUE(response.IsReady());

    // Through the base class the override is what runs.
    CMemBlock& base = response;
    *base.GetLengthPtr() = 3000;  // beyond the buffer: never trusted
    EXPECT_FALSE(response.IsReady());
    // No Prepare has run since 3000 was written, so the limit to 2048 is applied when the length
    // is read.
    EXPECT_EQ(response.GetLength(), 2048u);
}

}  // namespace
