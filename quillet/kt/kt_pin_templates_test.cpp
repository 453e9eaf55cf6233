// The PIN-pad commands byte for byte where they differ: lengths per reader kind, the entry limits and
// the reset code's number filled in, the old CSA password appended.
#include "quillet/kt/kt_pin_templates.h"

#include <gtest/gtest.h>

#include "testing/quillet/scripted_kt.h"

namespace {

using quillet_testing::Hex;

TEST(KtPinTemplatesTest, LengthsAndLimitsPerReaderKind) {
    struct Case {
        PinTemplate kind;
        std::size_t pinpad;
        std::size_t keyboard;
        const char* limits;  // object 51 of the PIN-pad form
    };
    // The two sizes differ by the 4 bytes of object 51. The signature PIN's 63 is 5 header bytes,
    // 37 for the prompt object, 4 for the limits and 17 for the card object.
    const Case cases[] = {
        {PinTemplate::kSignaturePin, 63, 59, "51 02 06 0C"},      {PinTemplate::kChangeSignaturePin, 72, 68, "51 02 06 0C"},
        {PinTemplate::kResetSignaturePin, 72, 68, "51 02 06 0C"}, {PinTemplate::kChangeCsaPassword, 55, 51, "51 02 06 08"},
        {PinTemplate::kVerifyCsaPassword, 55, 51, "51 02 06 08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const ByteString pinpad = PinPadCommand(c.kind, false, 6, 0x30);
        const ByteString keyboard = PinPadCommand(c.kind, true, 6, 0x30);
        EXPECT_EQ(pinpad.size(), c.pinpad);
        EXPECT_EQ(keyboard.size(), c.keyboard);
        // Byte 4 counts what follows the 5 header bytes. The inner cast keeps a signed char from
        // turning negative before it is widened.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<std::uint8_t>(pinpad[4])), c.pinpad - 5);
        EXPECT_EQ(static_cast<std::size_t>(static_cast<std::uint8_t>(keyboard[4])), c.keyboard - 5);
        // Offset 42 is the 5 header bytes plus 37 for the prompt object, so the limits must follow
        // the prompt directly.
        EXPECT_EQ(pinpad.substr(42, 4), Hex(c.limits));
        EXPECT_EQ(keyboard.find(Hex("51 02")), ByteString::npos) << "no object 51 for the keyboard reader";
        EXPECT_EQ(pinpad.substr(0, 4), keyboard.substr(0, 4));
    }
    // The reset number is the last parameter byte of the 2C command, just ahead of tag 81.
    EXPECT_NE(PinPadCommand(PinTemplate::kResetSignaturePin, false, 6, 0x30).find(Hex("00 2C 30 81")), ByteString::npos);
}

TEST(KtPinTemplatesTest, TheOldCsaPasswordGrowsTheCommand) {
    ByteString command = PinPadCommand(PinTemplate::kChangeCsaPassword, false, 5);
    AppendOldPassword(command, "abcdefgh");
    EXPECT_EQ(command.size(), 55u + 9);
    EXPECT_EQ(static_cast<std::uint8_t>(command[4]), 50 + 9);
    // The card object starts at 46, behind the limits. Its length is 7 + 9 = 10 hex, both inner
    // bytes are 6 + 8 = 0E, and a 00 stands before the password.
    EXPECT_EQ(command.substr(46), Hex("52 10 01 0E 0E 00 24 00 03 00") + "abcdefgh");
}

}  // namespace
