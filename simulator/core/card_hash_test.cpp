// The card's hash engine against Crypto++ hashing the whole message: fresh, in pieces, and
// resumed from an interim value that a terminal computed over the leading blocks.
#include <gtest/gtest.h>

#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

#include "simulator/core/card_hash.h"

namespace sim {
namespace {

using Algorithm = CardHash::Algorithm;

Bytes Whole(Algorithm a, const Bytes& m) {
    auto run = [&](auto hash) {
        Bytes out(hash.DigestSize());
        hash.CalculateDigest(out.data(), m.data(), m.size());
        return out;
    };
    switch (a) {
    case Algorithm::kSha1: return run(CryptoPP::SHA1());
    case Algorithm::kRipemd160: return run(CryptoPP::RIPEMD160());
    case Algorithm::kSha256: return run(CryptoPP::SHA256());
    case Algorithm::kSha384: return run(CryptoPP::SHA384());
    default: return run(CryptoPP::SHA512());
    }
}

Bytes Message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return m;
}

class CardHashTest : public ::testing::TestWithParam<Algorithm> {};

TEST_P(CardHashTest, PiecesAndResumedChainsEqualTheWholeHash) {
    const Algorithm a = GetParam();
    const std::size_t block = CardHash::BlockSize(a);
    // Lengths around the padding boundaries: empty, one short of the length field, a whole block, more.
    for (std::size_t n : {std::size_t{0}, block - 9, block - 17, block, 3 * block + 5, 1000 + block}) {
        const Bytes m = Message(n);
        CardHash pieces(a);
        for (std::size_t at = 0; at < n; at += 37) pieces.Update(std::span(m).subspan(at, std::min<std::size_t>(37, n - at)));
        EXPECT_EQ(pieces.Final(), Whole(a, m)) << n;

        // The terminal hashes the whole blocks in front; the card resumes from that state.
        const std::size_t head = (n / block) * block;
        CardHash terminal(a);
        terminal.Update(std::span(m).first(head));
        ASSERT_EQ(terminal.BitsDone(), 8 * head);
        CardHash card(a);
        ASSERT_TRUE(card.Resume(terminal.Interim(), terminal.BitsDone()));
        card.Update(std::span(m).subspan(head));
        EXPECT_EQ(card.Final(), Whole(a, m)) << n;
    }
}

TEST_P(CardHashTest, ResumeRefusesAWrongInterimSizeOrAPartBlockCounter) {
    const Algorithm a = GetParam();
    CardHash h(a);
    Bytes state(CardHash::StateSize(a), 0x11);
    EXPECT_FALSE(h.Resume(std::span(state).first(state.size() - 1), 0));
    EXPECT_FALSE(h.Resume(state, 8 * CardHash::BlockSize(a) + 8));
    EXPECT_TRUE(h.Resume(state, 16 * CardHash::BlockSize(a)));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CardHashTest,
                         ::testing::Values(Algorithm::kSha1, Algorithm::kRipemd160, Algorithm::kSha256,
                                           Algorithm::kSha384, Algorithm::kSha512));

TEST(CardHashTest, InterimValueIsTheStandardChainingValue) {
    // The SHA-256 initial value, as a terminal would send it before any block, with "abc".
    CardHash h(Algorithm::kSha256);
    ASSERT_TRUE(h.Resume(ParseHex("6A09E667 BB67AE85 3C6EF372 A54FF53A 510E527F 9B05688C 1F83D9AB 5BE0CD19"), 0));
    h.Update(ToBytes("abc"));
    EXPECT_EQ(HexText(h.Final()),
              "BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23 B0 03 61 A3 96 17 7A 9C B4 10 FF 61 F2 00 15 AD");
    EXPECT_EQ(HexText(CardHash(Algorithm::kSha1).Interim()), "67 45 23 01 EF CD AB 89 98 BA DC FE 10 32 54 76 C3 D2 E1 F0");
}

}  // namespace
}  // namespace sim
