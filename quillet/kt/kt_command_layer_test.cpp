// The card terminal's framing, the parsing of its answers with their error translation, the old reader
// names, and the rule that only readers of the maker get a transport.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_command_layer.h"
#include "quillet/kt/kt_reader_name.h"
#include "quillet/kt/kt_response.h"
#include "testing/quillet/scripted_kt.h"

namespace {

using quillet_testing::Hex;
using quillet_testing::HexOf;

TEST(KtCommandLayerTest, FramesCommandsAndHandsThemToTheTransport) {
    EXPECT_EQ(HexOf(KtCommand(kKtCardAvailable, {})), "0F 00 00");
    EXPECT_EQ(HexOf(KtCommand(kKtAlive, Hex("00 00 00 01"))), "03 00 04 00 00 00 01");
    // 0x123 is 291 data bytes, more than one length byte can say, so this shows both bytes in use,
    // the high one first.
    EXPECT_EQ(HexOf(KtCommand(kKtTransparentCmd, ByteString(0x123, '\0')).substr(0, 3)), "0E 01 23");

    // Created before the layer, because the layer makes its transport in its constructor.
    quillet_testing::ScriptedKt kt;
    C_KTCommandLayer layer("VARNOX Kavira pinpad/vinta USB 00");
    ASSERT_TRUE(layer.HasTransport());
    EXPECT_EQ(kt->readerName, "VARNOX Kavira pinpad/vinta USB 00");
    layer.OPEN();
    layer.TRANSPARENTCMD(Hex("00 A4 00 0C"));
    layer.CLOSE();
    // OPEN and CLOSE each put a frame on the wire besides opening or closing the transport, which
    // the two counters below check.
    EXPECT_EQ(kt.SentHex(), (std::vector<std::string>{"FE 00 00", "0E 00 04 00 A4 00 0C", "FF 00 00"}));
    EXPECT_EQ(kt->opens, 1);
    EXPECT_EQ(kt->closes, 1);
}

TEST(KtCommandLayerTest, ReadersOfOtherMakersHaveNoTransport) {
    quillet_testing::ScriptedKt kt;
    C_KTCommandLayer layer("Other Maker Reader 0");
    // The constructor accepts such a name without throwing; the error comes only with the first
    // command.
    EXPECT_FALSE(layer.HasTransport());
    try {
        layer.OPEN();
        // Reached only if OPEN did not throw, which would otherwise let the test pass without
        // checking anything.
        ADD_FAILURE();
    } catch (const C_ZkaSigException& e) {
        EXPECT_EQ(e.Result().code, 3);
        EXPECT_EQ(HexOf(e.Result().errorBytes), "00 05");
    }
    EXPECT_EQ(kt->opens, 0);
    EXPECT_TRUE(kt->readerName.empty()) << "no transport was even made";
}

TEST(KtResponseTest, ParsesAnswersAndTranslatesErrorBlocks) {
    // An answer consists of two length bytes, the data, one byte counting the error bytes, and
    // those bytes. So 00 02 90 00 00 is two bytes of data and no error.
    struct Case {
        const char* name;
        const char* answer;
        int code;              // -1: malformed (1, 03) at parsing
        const char* data;
        const char* errorBytes;  // of the result
    };
    // Known six-byte blocks become a code of their own without error bytes, and six zeros count as
    // success. Other blocks give 4 and keep their bytes, whatever their length.
    const Case cases[] = {
        {"empty success", "00 00 00", 0, "", ""},
        {"data", "00 02 90 00 00", 0, "90 00", ""},
        {"no card", "00 00 06 00 01 05 00 00 00", 2, "", ""},
        {"card handle no longer valid", "00 00 06 00 01 02 00 00 01", 6, "", ""},
        {"other error block", "00 00 06 00 01 02 02 00 00", 4, "", "00 01 02 02 00 00"},
        {"six zeros", "00 00 06 00 00 00 00 00 00", 0, "", ""},
        {"longer block", "00 00 08 01 02 03 04 05 06 07 08", 4, "", "01 02 03 04 05 06 07 08"},
        {"two bytes", "00 00", -1, "", ""},
        {"data cut short", "00 05 01 02 00", -1, "", ""},
        {"error count differs", "00 00 02 01", -1, "", ""},
        {"error bytes too many", "00 00 01 01 02", -1, "", ""},
    };
    for (const Case& c : cases) {
        C_KTResponse response;
        try {
            // Only parsing throws for a malformed answer; an error block the terminal reports is a
            // normal answer and shows up in GetResult.
            response.Parse(Hex(c.answer));
        } catch (const C_ZkaSigException& e) {
            EXPECT_EQ(c.code, -1) << c.name;
            EXPECT_EQ(e.Result().code, 1) << c.name;
            EXPECT_EQ(HexOf(e.Result().errorBytes), "03") << c.name;
            continue;
        }
        // Getting here means the answer was accepted, which is wrong for a row marked -1.
        ASSERT_NE(c.code, -1) << c.name;
        EXPECT_EQ(HexOf(response.Data()), c.data) << c.name;
        EXPECT_EQ(response.GetResult().code, c.code) << c.name;
        EXPECT_EQ(HexOf(response.GetResult().errorBytes), c.errorBytes) << c.name;
    }
    C_KTResponse response;
    // Unlike the malformed rows above, this one ends in the standard library's exception, so a
    // handler for C_ZkaSigException alone does not catch it.
    EXPECT_THROW(response.Parse(Hex("00 02 90 00")), std::out_of_range) << "ends before its error length";
    // One data byte AB and two error bytes 6A 82. The object is used again after the failed parse
    // and must show only the new answer.
    response.Parse(Hex("00 01 AB 02 6A 82"));
    EXPECT_EQ(response.Text(), "'ab ' , '6a 82 '");
}

TEST(KtReaderNameTest, OldNamesBecomePcscNames) {
    // The two digits at the end choose the result: 07 and 12 give USB names, 51 the LPT one, 50
    // the keyboard, while 84 and 90 give an empty name. KB_01 becomes the keyboard with number 50.
    // A single digit or a non-digit leaves the name as it was, and so does a name already in the
    // new form.
    const std::pair<const char*, const char*> cases[] = {
        {"PCSC://Varnox_Kavira_pinpad_07", "VARNOX Kavira pinpad/vinta USB 07"},
        {"PCSC://Varnox_Kavira_vinta#12", "VARNOX Kavira pinpad/vinta USB 12"},
        {"PCSC://Varnox_Kavira_pinpad_51", "VARNOX Kavira pinpad/vinta LPT  51"},
        {"PCSC://Varnox_Kavira_pinpad_50", "VARNOX Kavira Keyboard PC/SC  50"},
        {"PCSC://Varnox_Kavira_pinpad_90", ""},
        {"PCSC://Varnox_Kavira_pinpad_84", ""},
        {"PCSC://Varnox_Kavira_KB_01", "VARNOX Kavira Keyboard PC/SC  50"},
        {"PCSC://Varnox_Kavira_KB_1", "PCSC://Varnox_Kavira_KB_1"},
        {"PCSC://Varnox_Kavira_pinpad_7", "PCSC://Varnox_Kavira_pinpad_7"},
        {"PCSC://Varnox_Kavira_pinpad_0x", "PCSC://Varnox_Kavira_pinpad_0x"},
        {"VARNOX Kavira pinpad/vinta USB 00", "VARNOX Kavira pinpad/vinta USB 00"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(ReaderNameFromKtName(name), expected) << name;
}

}  // namespace
