// The byte-string routines and the BER-TLV reader the card-data lookups stand on.
#include <gtest/gtest.h>

#include "quillet/base/ber_tlv_reader.h"
#include "quillet/base/byte_string.h"
#include "testing/quillet/scripted_kt.h"

namespace {

using quillet_testing::Hex;
using quillet_testing::HexOf;

// Each row's text is computed while the table is built, so the loop only compares, and the row
// name in the message tells which one failed.
TEST(ByteStringTest, HexTextAndMaskedCommands) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"two bytes", HexText(Hex("00 06")), "'00 06 '"},
        {"nothing", HexText({}), "''"},
        {"lower case", HexText(Hex("AB CD")), "'ab cd '"},
        {"list", ListText({Hex("01"), {}}), "2 , '01 ' , ''"},
        {"VERIFY hides the PIN", ApduText(Hex("00 20 00 81 06 31 32 33 34 35 36")), "'00 20 00 81 06 ** ** ** ** ** ** '"},
        {"CHANGE REFERENCE DATA", ApduText(Hex("00 24 00 03 02 41 42")), "'00 24 00 03 02 ** ** '"},
        {"RESET RETRY COUNTER", ApduText(Hex("00 2C 01 03 01 41")), "'00 2c 01 03 01 ** '"},
        {"VERIFY without data stays", ApduText(Hex("00 20 00 81")), "'00 20 00 81 '"},
        {"READ BINARY stays", ApduText(Hex("00 B0 00 00 05 01")), "'00 b0 00 00 05 01 '"},
        {"secret length", LengthText(Hex("01 02 03")), "<3 bytes>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The steps share their strings: CutTail and TakeFront shorten them, so an expectation can depend
// on the calls before it.
TEST(ByteStringTest, NumbersCutsAndTlvLengths) {
    ByteString bytes;
    // A count of 3 drops the top byte 01.
    AppendBigEndian(bytes, 0x01020304, 3);
    EXPECT_EQ(HexOf(bytes), "02 03 04");
    EXPECT_EQ(BigEndianValue(bytes), 0x020304u);
    EXPECT_EQ(HexOf(CutTail(bytes, 2)), "03 04");
    EXPECT_EQ(HexOf(bytes), "02");
    EXPECT_EQ(HexOf(CutTail(bytes, 2)), "02") << "fewer bytes than asked: all of them";
    ByteString front = Hex("01 02 03");
    EXPECT_EQ(HexOf(TakeFront(front, 1)), "01");
    // TakeFront has removed 01, so asking for five bytes finds only two.
    EXPECT_EQ(HexOf(TailBytes(front, 5)), "02 03");

    // The lengths sit on the borders between the forms: 7F is the last to fit in one byte, 80 the
    // first to need 81 and 100 the first to need 82.
    EXPECT_EQ(HexOf(EncodeTlv(0x80, ByteString(0x7F, 'a')).substr(0, 2)), "80 7F");
    EXPECT_EQ(HexOf(EncodeTlv(0x80, ByteString(0x80, 'a')).substr(0, 3)), "80 81 80");
    EXPECT_EQ(HexOf(EncodeTlv(0x80, ByteString(0x100, 'a')).substr(0, 4)), "80 82 01 00");

    std::size_t field = 0;
    // Five bytes of value plus tag and length byte make 7; the value itself need not be there.
    EXPECT_EQ(TlvTotalLength(Hex("30 05"), {}, field), 7u);
    EXPECT_EQ(field, 1u);
    // 0x90 plus a tag byte and a two-byte length field.
    EXPECT_EQ(TlvTotalLength(Hex("30 81 90 00"), {}, field), 0x93u);
    EXPECT_EQ(TlvTotalLength(Hex("30 82 01 00"), {}, field), 0x104u);
    EXPECT_EQ(field, 3u);
    // The first three break off inside the header; 83 and 80 are length forms that TlvTotalLength
    // does not take.
    for (const char* bad : {"30", "30 81", "30 82 01", "30 83 01 00 00", "30 80"}) {
        try {
            TlvTotalLength(Hex(bad), Hex("01 04"), field);
            // Reached only when nothing was thrown; the loop still goes on to the remaining
            // inputs.
            ADD_FAILURE() << bad;
        } catch (const C_ZkaSigException& e) {
            EXPECT_EQ(e.Result().code, 3) << bad;
            EXPECT_EQ(HexOf(e.Result().errorBytes), "01 04") << bad;
        }
    }
}

TEST(BerTlvReaderTest, TagsLengthsAndStops) {
    C_BerTlvElement element;
    {
        // Two elements: a two-byte tag with a one-byte length, which puts the value at offset 3,
        // then 81 with an empty value that ends the data.
        C_BerTlvReader reader(Hex("9F 01 02 AA BB 81 00"));
        ASSERT_TRUE(reader.Next(element));
        EXPECT_EQ(HexOf(element.tag), "9F 01") << "a tag with all five low bits set takes a second byte";
        EXPECT_EQ(HexOf(element.value), "AA BB");
        EXPECT_EQ(HexOf(element.whole), "9F 01 02 AA BB");
        EXPECT_EQ(element.index, 1u);
        EXPECT_EQ(element.valueOffset, 3u);
        ASSERT_TRUE(reader.Next(element));
        EXPECT_EQ(element.index, 2u);
        EXPECT_TRUE(reader.AtEnd());
    }
    const char* refused[] = {
        "9F 81 01 00",  // three-byte tag
        "9F",           // tag cut short
        "80 80 00 00",  // indefinite length
        "80 83 00 00 01",
        "80 81",        // length cut short
        "80 82 00",
        "80 05 01 02",  // value longer than the data
    };
    for (const char* hex : refused) {
        // Each input gets a fresh reader, since a failed Next can leave the position after the
        // tag.
        C_BerTlvReader reader(Hex(hex));
        EXPECT_FALSE(reader.Next(element)) << hex;
    }
    // Both lengths use longer forms than they need, and the reader accepts them: 82 00 02 is 2 and
    // 81 01 is 1.
    C_BerTlvReader longForm(Hex("80 82 00 02 01 02 81 81 01 07"));
    ASSERT_TRUE(longForm.Next(element));
    EXPECT_EQ(HexOf(element.value), "01 02");
    ASSERT_TRUE(longForm.Next(element));
    EXPECT_EQ(HexOf(element.value), "07");

    // FindTag goes on from where it stands: repeated calls find the later elements.
    C_BerTlvReader search(Hex("80 01 01 81 00 80 01 02"));
    ASSERT_TRUE(search.FindTag(Hex("80"), element));
    EXPECT_EQ(HexOf(element.value), "01");
    ASSERT_TRUE(search.FindTag(Hex("80"), element));
    EXPECT_EQ(HexOf(element.value), "02");
    // The count covers the skipped 81 00 as well.
    EXPECT_EQ(element.index, 3u);
    EXPECT_FALSE(search.FindTag(Hex("80"), element));
    // ReadTag fails on 9F 80 before any comparison with 9F takes place.
    C_BerTlvReader twoByte(Hex("9F 80 01 00"));
    EXPECT_FALSE(twoByte.FindTag(Hex("9F"), element)) << "a two-byte tag with bit 7 set in its second byte is refused";
}

}  // namespace
