/*
 * Checks AES encryption and decryption in place, SHA-1 and CRC-16 against published answers,
 * together with the lengths each accepts. The cipher tests encrypt a block, compare its bytes as
 * hex and, for the first vector, decrypt the same object back to the plain text. Other tests pin
 * that a refused call returns false and leaves the bytes as they were.
 */
#include "common/data/mem_block_crypt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// FIPS-197, appendix C.1 (AES-128).
constexpr const char* kFipsKey = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
constexpr const char* kFipsPlain = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
constexpr const char* kFipsCipher = "69 C4 E0 D8 6A 7B 04 30 D8 CD B7 80 70 B4 C5 5A";

TEST(MemBlockCryptTest, Aes128KnownAnswers) {
    CMemBlockCrypt block(kFipsPlain);
    ASSERT_TRUE(block.Encrypt(CMemBlock(kFipsKey)));
    EXPECT_TRUE(block.EqualsHex(kFipsCipher));
    ASSERT_TRUE(block.Decrypt(CMemBlock(kFipsKey)));
    EXPECT_TRUE(block.EqualsHex(kFipsPlain));

    // SP 800-38A F.1.1, ECB-AES128: two of its blocks, no chaining between them.
    CMemBlockCrypt two(
        "6B C1 BE E2 2E 40 9F 96 E9 3D 7E 11 73 93 17 2A AE 2D 8A 57 1E 03 AC 9C 9E B7 6F AC 45 AF 8E 51");
    ASSERT_TRUE(two.Encrypt(CMemBlock("2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C")));
    EXPECT_TRUE(two.EqualsHex(
        "3A D7 7B B4 0D 7A 36 60 A8 9E CA F3 24 66 EF 97 F5 D3 D5 85 03 B9 69 9D E7 85 89 5A 96 FD BA AF"));
}

TEST(MemBlockCryptTest, EqualBlocksGiveEqualCipherBlocks) {
    // Run notation: 32 bytes of value 65, so both 16-byte halves hold the same plain text.
    CMemBlockCrypt block(CMemBlock("[32,65]").GetBytes(), 32);
    ASSERT_TRUE(block.Encrypt(CMemBlock(kFipsKey)));
    // Each 16 bytes are encrypted on their own. A chaining mode would make the two halves differ.
    EXPECT_EQ(block.Left(16), block.Right(16));
}

TEST(MemBlockCryptTest, WrongLengthsLeaveTheBlockUnchanged) {
    CMemBlockCrypt empty(nullptr, 0);
    // Zero bytes are a whole number of cipher blocks, so there is nothing to refuse.
    EXPECT_TRUE(empty.Encrypt(CMemBlock(kFipsKey)));
    EXPECT_EQ(empty.GetLength(), 0u);

    CMemBlockCrypt twenty(CMemBlock("[20,1]").GetBytes(), 20);
    // 20 is 16 + 4, and a partial block is refused in both directions.
    EXPECT_FALSE(twenty.Encrypt(CMemBlock(kFipsKey)));
    EXPECT_FALSE(twenty.Decrypt(CMemBlock(kFipsKey)));
    EXPECT_TRUE(twenty.EqualsHex("[20,1]"));

    CMemBlockCrypt sixteen(kFipsPlain);
    // The data length is fine here; the key length alone causes the refusal, even for 24 bytes.
    EXPECT_FALSE(sixteen.Encrypt(CMemBlock("[24,0]")));
    EXPECT_FALSE(sixteen.Encrypt(CMemBlock("[15,0]")));
    EXPECT_TRUE(sixteen.EqualsHex(kFipsPlain));

    // A caller pads first and keeps the true length itself.
    EXPECT_EQ(twenty.PadToMultiple(16, 0), 12u);
    // 20 + 12 = 32 bytes, now two whole blocks.
    EXPECT_TRUE(twenty.Encrypt(CMemBlock(kFipsKey)));
}

TEST(MemBlockCryptTest, Sha1KnownAnswers) {
    // FIPS 180 examples.
    EXPECT_TRUE(CMemBlockCrypt(nullptr, 0).GetSha1().EqualsHex("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"));
    const char* abc = "abc";
    // The explicit count of 3 keeps the terminating zero out of the digest.
    EXPECT_TRUE(CMemBlockCrypt(reinterpret_cast<const BYTE*>(abc), 3)
                    .GetSha1()
                    .EqualsHex("A9993E364706816ABA3E25717850C26C9CD0D89D"));
    // 56 characters leave no room for SHA-1's end mark and 8-byte length in the first 64-byte
    // block, so the padding spills into a second one.
    const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_TRUE(CMemBlockCrypt(reinterpret_cast<const BYTE*>(two), static_cast<DWORD>(std::strlen(two)))
                    .GetSha1()
                    .EqualsHex("84983E441C3BD26EBAAE4AA1F95129E5E54670F1"));
}

TEST(Crc16Test, XmodemCheckValues) {
    const char* digits = "123456789";
    EXPECT_EQ(CalcCrc16(reinterpret_cast<const BYTE*>(digits), 9), 0x31C3);  // the published check value
    EXPECT_EQ(CalcCrc16(reinterpret_cast<const BYTE*>(digits), 0), 0);
    // A null pointer gives 0 whatever count comes with it.
    EXPECT_EQ(CalcCrc16(nullptr, 5), 0);
    const BYTE a = 'A';
    EXPECT_EQ(CalcCrc16(&a, 1), 0x58E5);
}

}  // namespace
