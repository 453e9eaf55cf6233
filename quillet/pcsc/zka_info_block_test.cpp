// The info block's checks of what another process of the user may have written, and the room of
// its cached answer.
#include "quillet/pcsc/zka_info_block.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A block in plain memory. The 5 bytes past kUsedSize keep 0xEE, so that a write beyond the mapped
// size shows.
struct Block {
    std::vector<std::uint8_t> view = std::vector<std::uint8_t>(C_ZkaInfoBlock::kUsedSize + 5, 0xEE);
    C_ZkaInfoBlock block{view.data()};
    // Writes around the class's own setters, low byte first as the block stores it. It covers four
    // bytes even for the two-byte length, so there it also zeroes the first two bytes of the
    // activation id.
    void Put(std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) view[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
};

TEST(ZkaInfoBlockTest, ACacheCountsOnlyWithEveryValueInRange) {
    struct Case {
        const char* what;
        std::function<void(Block&)> spoil;
        bool valid;
    };
    // The bad values lie just outside their limits: 4146 against 4145, 48 against 49, 256 against
    // 255, 13 against 12, and 4 left where 3 are allowed.
    const Case cases[] = {
        {"as stored", [](Block&) {}, true},
        {"flag 2", [](Block& b) { b.Put(C_ZkaInfoBlock::kCacheValid, 2); }, false},
        {"length past the room", [](Block& b) { b.Put(C_ZkaInfoBlock::kCachedLength, 4146); }, false},
        {"length too short", [](Block& b) { b.Put(C_ZkaInfoBlock::kCachedLength, 48); }, false},
        {"more left than allowed", [](Block& b) { b.Put(C_ZkaInfoBlock::kSignaturesLeft, 4); }, false},
        {"allowed out of range", [](Block& b) { b.Put(C_ZkaInfoBlock::kSignaturesAllowed, 256); }, false},
        {"PIN length out of range", [](Block& b) { b.Put(C_ZkaInfoBlock::kMinPinLength, 13); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        b.block.Clear();
        ASSERT_TRUE(b.block.StoreAnswer(ByteString(100, 'x'), 3, 6));
        b.block.SetSignaturesLeft(3);
        c.spoil(b);
        EXPECT_EQ(b.block.CacheValid(), c.valid);
        EXPECT_EQ(b.block.CachedAnswer().has_value(), c.valid);
        // Holds for the spoiled counters too: 4 left of 3 reads as 0, and with 256 allowed both
        // read as 0.
        EXPECT_LE(b.block.SignaturesLeft(), b.block.SignaturesAllowed());
    }
}

TEST(ZkaInfoBlockTest, AnAnswerLongerThanTheRoomIsNotCachedAndSpillsNothing) {
    Block b;
    b.block.Clear();
    EXPECT_TRUE(b.block.StoreAnswer(ByteString(4145, 'x'), 1, 6));
    EXPECT_EQ(b.block.CachedAnswer()->size(), 4145u);
    // One byte more than the room; were it copied, its last byte would land on the low byte of the
    // allowed counter, which is checked below.
    EXPECT_FALSE(b.block.StoreAnswer(ByteString(4146, 'y'), 1, 6));
    EXPECT_FALSE(b.block.CacheValid()) << "read from the card each time";
    EXPECT_EQ(b.view[C_ZkaInfoBlock::kCachedAnswer + 4144], 'x') << "nothing of it was written";
    EXPECT_EQ(b.block.SignaturesAllowed(), 1u);
    EXPECT_EQ(b.view[C_ZkaInfoBlock::kUsedSize], 0xEE) << "nothing past the mapped view";
}

}  // namespace
