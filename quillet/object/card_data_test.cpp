// The lookups in the card data and the parsing of the answer that opens the signature application.
#include <gtest/gtest.h>

#include "quillet/base/byte_string.h"
#include "quillet/object/card_data_lookup.h"
#include "quillet/object/init_answer.h"
#include "testing/quillet/quillet_fixture.h"

namespace {

using quillet_testing::Hex;
using quillet_testing::HexOf;

// Encodes the inner pairs in the order given and wraps them in the outer tag. The order matters
// where a test tells a first 80 from a second.
ByteString Template(int tag, std::initializer_list<std::pair<int, const char*>> inner) {
    ByteString value;
    for (const auto& [t, hex] : inner) value += EncodeTlv(static_cast<std::uint8_t>(t), Hex(hex));
    return EncodeTlv(static_cast<std::uint8_t>(tag), value);
}

TEST(CardDataTest, FileReferencesBySelector) {
    // The AA data is split over two templates, 85 and 87 in the first and 86 in the second, so
    // selector 5 has a reference it must not reach. The 87 of the first AA is three bytes long to
    // test the size rule.
    const ByteString data = Template(0xA4, {{0x81, "12"}, {0x85, "0E 04"}, {0x86, "0E 05"}, {0x87, "0E 02"}}) +
                            Template(0xA1, {{0x85, "0E 14"}, {0x86, "0E 15"}, {0x87, "0E 12"}}) +
                            Template(0xAA, {{0x85, "0E 24"}, {0x87, "1C 20 00"}}) +
                            Template(0xAA, {{0x86, "0E 25"}});
    struct Case {
        int selector;
        bool tag87;
        const char* expected;
    };
    // With tag 87 the even and the odd selector of a pair give the same reference, as 0 and 1 do
    // here. 6 and -1 lie just outside the range.
    const Case cases[] = {
        {0, false, "0E 04"}, {1, false, "0E 05"}, {0, true, "0E 02"}, {1, true, "0E 02"},
        {2, false, "0E 14"}, {3, false, "0E 15"}, {3, true, "0E 12"}, {4, false, "0E 24"},
        {4, true, ""},   // three bytes are no reference
        {5, false, ""},  // only the first AA is searched
        {6, false, ""},  {-1, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexOf(FindCardFileReference(data, c.selector, c.tag87)), c.expected) << c.selector << " " << c.tag87;
}

TEST(CardDataTest, TemplatesTagsAndCertificateElements) {
    // Identifier 42 is in the second A4, so the search has to go past the first. The 85 between
    // its two 80s shows that the commands need not be neighbours.
    const ByteString data = Template(0xA4, {{0x81, "12"}, {0x80, "01"}, {0x80, "02"}}) +
                            Template(0xA4, {{0x81, "42"}, {0x80, "03"}, {0x85, "0E 04"}, {0x80, "04"}}) +
                            Template(0xA1, {{0x81, "05"}, {0x80, "05 05"}}) + Template(0xA0, {{0x5F, "2F"}});
    // FF differs from the commands in the data, so an output that was never written would show.
    ByteString first = Hex("FF"), second = Hex("FF");
    ASSERT_TRUE(FindSignatureTemplate(data, Hex("42"), first, second));
    EXPECT_EQ(HexOf(first), "03");
    EXPECT_EQ(HexOf(second), "04");
    // No A4 carries 52, so the search runs through both templates and fails.
    EXPECT_FALSE(FindSignatureTemplate(data, Hex("52"), first, second));
    ByteString command;
    ASSERT_TRUE(FindAuthenticationTemplate(data, Hex("05"), command));
    EXPECT_EQ(HexOf(command), "05 05");
    EXPECT_FALSE(FindAuthenticationTemplate(data, Hex("16"), command));
    // The value comes without A1 and its length: the identifier's element, then the command's.
    EXPECT_EQ(HexOf(FindCardDataTag(data, 0xA1)), "81 01 05 80 02 05 05");
    EXPECT_EQ(HexOf(FindCardDataTag(data, 0xAB)), "");

    // An indefinite length stops the reader: nothing behind it is found.
    const ByteString broken = Template(0xA4, {{0x81, "12"}}) + Hex("A1 80 00 00") + Template(0xAA, {{0x87, "1C 50"}});
    // The AA wanted here stands behind the unreadable A1.
    EXPECT_EQ(HexOf(FindCardFileReference(broken, 4, true)), "");
    // The A4 ahead of the break is still found. It holds no 80, which does not stop the match.
    EXPECT_TRUE(FindSignatureTemplate(broken, Hex("12"), first, second));

    // The length 0B covers both inner elements, 5 bytes for 5F 20 and 6 for 7F 49.
    const ByteString certificate = Hex("7F 21 0B 5F 20 02 41 42 7F 49 03 86 01 00");
    EXPECT_EQ(HexOf(FindCertificateElement(certificate, Hex("5F 20"))), "5F 20 02 41 42");
    EXPECT_EQ(HexOf(FindCertificateElement(certificate, Hex("7F 49"))), "7F 49 03 86 01 00");
    EXPECT_EQ(HexOf(FindCertificateElement(certificate, Hex("5F 37"))), "");
    // Without a 7F 21 around it there is no certificate to search.
    EXPECT_EQ(HexOf(FindCertificateElement(Hex("30 00"), Hex("5F 20"))), "");
}

TEST(CardDataTest, InitAnswerFieldsAndRefusals) {
    using quillet_testing::CardData;
    using quillet_testing::InitAnswer;
    struct Case {
        const char* name;
        ByteString answer;
        int code;
        const char* errorBytes;
    };
    ByteString wrongLength = InitAnswer(CardData());
    // Byte 48 is the low byte of the card data length, so the answer now claims one byte more than
    // it carries.
    wrongLength[48] = static_cast<char>(wrongLength[48] + 1);
    // The rows follow the order of the checks: total size, card data length, then the reference.
    // The 49-byte answer passes the first two, since 0 bytes are announced and none are held, and
    // fails at the third.
    const Case cases[] = {
        {"exactly 49 bytes, no card data: no key reference", InitAnswer({}), 3, "01 01"},
        {"48 bytes", InitAnswer({}).substr(0, 48), 1, "03"},
        {"card data longer than said", InitAnswer(CardData()) + Hex("00"), 1, "03"},
        {"card data shorter than said", wrongLength, 1, "03"},
        {"1C 20 00 is no reference", InitAnswer(CardData("1C 20 00")), 3, "01 01"},
        {"unknown reference", InitAnswer(CardData("1C 30")), 3, "01 01"},
        {"1C 20", InitAnswer(CardData("1C 20")), 0, ""},
    };
    for (const Case& c : cases) {
        // A new object for each row, because card data held from an earlier row would change the
        // result of an answer that announces none.
        C_InitAnswer parsed;
        const C_ZkaSigResult result = ParseInitAnswer(c.answer, parsed);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(HexOf(result.errorBytes), c.errorBytes) << c.name;
    }
    C_InitAnswer parsed;
    ByteString answer = InitAnswer(CardData("1C 50"));
    // Bytes 42 and 43 hold this length and the high byte is already 01, so it becomes 384 and can
    // be told from the other keys' 256.
    answer[43] = 0x80;  // authentication key length 0x0180
    ASSERT_EQ(ParseInitAnswer(answer, parsed).code, 0);
    EXPECT_EQ(parsed.keyFlag, 0);
    EXPECT_EQ(parsed.decryptionKeyLength, 0x180) << "key 1C 50 deciphers with the authentication key's length";
    EXPECT_EQ(parsed.signatureKeyLength, 256);
    EXPECT_EQ(HexOf(parsed.ktCardHandle), "00 00 00 01");
    EXPECT_EQ(parsed.efId, ByteString(24, '\x11'));
    EXPECT_EQ(parsed.efGdo, ByteString(12, '\x22'));
    // The same object is parsed into again: the new card data replaces the old, and with 1C 20 the
    // decryption key keeps the length from its own field.
    ASSERT_EQ(ParseInitAnswer(InitAnswer(CardData("1C 20")), parsed).code, 0);
    EXPECT_EQ(parsed.keyFlag, 1);
    EXPECT_EQ(parsed.decryptionKeyLength, 256);
    // A length of 0 keeps the card data already held, which then is not 0 bytes long.
    C_InitAnswer cached;
    cached.cardData = CardData("1C 20");
    EXPECT_EQ(ParseInitAnswer(InitAnswer({}), cached).code, 1);
    EXPECT_EQ(cached.cardData, CardData("1C 20"));
}

}  // namespace
