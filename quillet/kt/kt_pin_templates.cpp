/*
 * Joins a PIN-pad command from parts in a fixed order: the prompt, the entry limits for a PIN pad,
 * then the card command with room for the PIN. TemplateOf chooses the parts by kind, and
 * PinPadCommand writes the outer length once the body is complete. AppendOldPassword works on such
 * a finished command and has to correct its lengths in place.
 */
#include "quillet/kt/kt_pin_templates.h"

namespace {

struct Template {
    std::uint8_t instruction;
    const char* prompt;  // 32 characters
    std::uint8_t maximum;
    ByteString cardObject;  // object 52 with its tag and length
};

Template TemplateOf(PinTemplate kind, std::uint8_t resetNumber) {
    // Filler for one PIN. One block makes the object's length 0F (7 + 8), two blocks make it 18
    // hex (8 + 16), so the written length must change with the number of blocks.
    const ByteString pinBlock = Bytes({0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    switch (kind) {
        case PinTemplate::kSignaturePin:
            return {0x18, "Bitte Signatur- PIN eingeben:   ", 0x0C,
                    Bytes({0x52, 0x0F, 0x02, 0x06, 0x00, 0x20, 0x00, 0x81, 0x08}) + pinBlock};
        case PinTemplate::kChangeSignaturePin:
            return {0x19, "Alte Signatur-  PIN eingeben:   ", 0x0C,
                    Bytes({0x52, 0x18, 0x02, 0x06, 0x0E, 0x00, 0x24, 0x00, 0x81, 0x10}) + pinBlock + pinBlock};
        case PinTemplate::kResetSignaturePin:
            return {0x19, "Resetting Code  eingeben:       ", 0x0C,
                    Bytes({0x52, 0x18, 0x02, 0x06, 0x0E, 0x00, 0x2C, resetNumber, 0x81, 0x10}) + pinBlock + pinBlock};
        case PinTemplate::kChangeCsaPassword:
            return {0x19, "Alte CSA-PIN    eingeben:       ", 0x08,
                    Bytes({0x52, 0x07, 0x01, 0x06, 0x00, 0x00, 0x24, 0x00, 0x03})};
        case PinTemplate::kVerifyCsaPassword:
            return {0x18, "Bitte CSA-PIN       eingeben:   ", 0x08,
                    Bytes({0x52, 0x07, 0x01, 0x06, 0x00, 0x20, 0x00, 0x03, 0x00})};
    }
    return {};
}

}  // namespace

ByteString PinPadCommand(PinTemplate kind, bool keyboard, std::uint8_t minimum, std::uint8_t resetNumber) {
    const Template t = TemplateOf(kind, resetNumber);
    // The last byte, 20 hex, is the prompt's length, which is why each prompt is padded to exactly
    // 32 characters.
    ByteString body = Bytes({0x80, 0x01, 0x14, 0x50, 0x20}) + t.prompt;
    if (!keyboard) body += Bytes({0x51, 0x02, minimum, t.maximum});
    body += t.cardObject;
    return Bytes({0x20, t.instruction, 0x01, 0x00, static_cast<int>(body.size())}) + body;
}

void AppendOldPassword(ByteString& command, const ByteString& oldPassword) {
    // The signature PIN commands carry 52 0F or 52 18 instead and are left unchanged.
    const std::size_t object = command.rfind(Bytes({0x52, 0x07, 0x01}));
    if (object == ByteString::npos || command.size() < 5) return;
    // For 8 characters grow is 9: the outer length goes from 50 to 59, the object's from 07 to 10
    // hex, and the two inner bytes become 0E.
    const auto grow = static_cast<char>(oldPassword.size() + 1);
    command[4] = static_cast<char>(command[4] + grow);
    command[object + 1] = static_cast<char>(command[object + 1] + grow);
    command[object + 3] = static_cast<char>(6 + oldPassword.size());
    command[object + 4] = static_cast<char>(6 + oldPassword.size());
    command.push_back('\0');
    command += oldPassword;
}
