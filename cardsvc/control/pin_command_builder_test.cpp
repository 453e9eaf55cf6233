// The PIN structures of the part-10 features turned into reader commands: the encodings the
// reader takes, those it cannot, and structures whose lengths would not fit the command.
#include "cardsvc/control/pin_command_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "cardsvc/base/hex_line.h"

namespace {

// The 13-byte format-2 VERIFY of a signature card.
constexpr const char* kFormat2Apdu = "00 20 00 01 08 24 FF FF FF FF FF FF FF";
// A plain ASCII VERIFY with an 8-byte placeholder.
constexpr const char* kAsciiApdu = "00 20 00 81 08 FF FF FF FF FF FF FF FF";

// PIN_VERIFY_STRUCTURE: time-out, format, block, length format, max, min, validation, messages,
// language, message index, prologue, data length, APDU.
CMemBlock VerifyStructure(BYTE timeOut, BYTE format, BYTE block, BYTE lengthFormat, BYTE max, BYTE min,
                          BYTE validation, const char* apdu) {
    CMemBlock s(64);
    const BYTE head[] = {timeOut, 0, format, block, lengthFormat, max, min, validation, 1, 0x07, 0x04, 0};
    s.AppendBytes(head, sizeof head);
    s.AppendHex("00 00 00");
    const CMemBlock data(apdu);
    s.AppendDword(data.GetLength());
    s.Append(data);
    return s;
}

// PIN_MODIFY_STRUCTURE with the offsets and the confirm byte.
CMemBlock ModifyStructure(BYTE format, BYTE lengthFormat, BYTE offsetOld, BYTE offsetNew, BYTE max, BYTE min,
                          BYTE confirm, BYTE validation, const char* apdu) {
    CMemBlock s(64);
    const BYTE head[] = {0,   0,       format,     0x00, lengthFormat, offsetOld, offsetNew, max, min,
                         confirm, validation, 2,    0x07, 0x04,         0,         1,         2};
    s.AppendBytes(head, sizeof head);
    s.AppendHex("00 00 00");
    const CMemBlock data(apdu);
    s.AppendDword(data.GetLength());
    s.Append(data);
    return s;
}

struct Built {
    PinCommandResult result;
    std::string command;
    std::string log;
};

Built Verify(const CMemBlock& structure, PinCommandOptions options = {}) {
    Built b;
    CMemBlock command(300);
    b.result = BuildVerifyCommand(structure, options, [&b](const std::string& line) { b.log += line + "\n"; }, command);
    b.command = HexLine(command);
    return b;
}

Built Modify(const CMemBlock& structure, PinCommandOptions options = {}) {
    Built b;
    CMemBlock command(300);
    b.result = BuildModifyCommand(structure, options, [&b](const std::string& line) { b.log += line + "\n"; }, command);
    b.command = HexLine(command);
    return b;
}

TEST(PinCommandBuilderTest, VerificationEncodings) {
    PinCommandOptions internal;
    internal.internal = true;
    internal.pinLengthTag = false;
    struct Case {
        const char* name;
        CMemBlock structure;
        const char* command;  // empty: refused as not supported
    };
    const Case cases[] = {
        // Byte unit, position 1, BCD, a format-2 block: control byte 2, position 6.
        {"format 2", VerifyStructure(0, 0x89, 0x47, 0x04, 8, 6, 0, kFormat2Apdu),
         "01 02 20 18 01 00 11 52 0F 02 06 00 20 00 01 08 24 FF FF FF FF FF FF FF "},
        // ASCII, byte unit at 0: base 1, position 6; a fixed length of 6 goes into the high nibble.
        {"ascii fixed", VerifyStructure(0, 0x82, 0x08, 0x00, 6, 6, 0x01, kAsciiApdu),
         "01 02 20 18 01 00 11 52 0F 61 06 00 20 00 81 08 FF FF FF FF FF FF FF FF "},
        // BCD that is no format-2 block (no length format): base 0, position e + 6.
        {"bcd", VerifyStructure(0, 0x81 | (2 << 3), 0x08, 0x00, 8, 4, 0, kAsciiApdu),
         "01 02 20 18 01 00 11 52 0F 00 08 00 20 00 81 08 FF FF FF FF FF FF FF FF "},
        // A time-out tag.
        {"time-out", VerifyStructure(30, 0x82, 0x08, 0x00, 8, 4, 0, kAsciiApdu),
         "01 02 20 18 01 00 14 80 01 1E 52 0F 01 06 00 20 00 81 08 FF FF FF FF FF FF FF FF "},
        {"right justified", VerifyStructure(0, 0x86, 0x08, 0x00, 8, 4, 0, kAsciiApdu), ""},
        {"binary", VerifyStructure(0, 0x80, 0x08, 0x00, 8, 4, 0, kAsciiApdu), ""},
        {"coding 3", VerifyStructure(0, 0x83, 0x08, 0x00, 8, 4, 0, kAsciiApdu), ""},
        // Bit unit with a position: only a format-2 block.
        {"bit unit", VerifyStructure(0, 0x02 | (1 << 3), 0x08, 0x00, 8, 4, 0, kAsciiApdu), ""},
        // A PIN-length field outside a format-2 block, and a format-2 length not in the second nibble.
        {"length field", VerifyStructure(0, 0x82, 0x48, 0x00, 8, 4, 0, kAsciiApdu), ""},
        {"format 2 length 8", VerifyStructure(0, 0x89, 0x87, 0x04, 8, 6, 0, kFormat2Apdu), ""},
    };
    for (const Case& c : cases) {
        const Built b = Verify(c.structure, internal);
        if (*c.command == 0) {
            EXPECT_EQ(b.result, PinCommandResult::kNotSupported) << c.name;
        } else {
            EXPECT_EQ(b.result, PinCommandResult::kOk) << c.name;
            EXPECT_EQ(b.command, c.command) << c.name;
        }
    }
}

TEST(PinCommandBuilderTest, DialogAndLengthTagsFollowTheOptions) {
    const CMemBlock structure = VerifyStructure(0, 0x82, 0x08, 0x00, 12, 4, 0, kAsciiApdu);
    // A started (not internal) command carries the dialog tag once.
    PinCommandOptions options;
    Built b = Verify(structure, options);
    EXPECT_EQ(b.command,
              "01 02 20 18 01 00 1F F0 02 00 00 52 0F 01 06 00 20 00 81 08 FF FF FF FF FF FF FF FF "
              "51 02 04 0C 53 01 00 54 01 01 ");
    options.dialogSettingSent = true;
    b = Verify(structure, options);
    EXPECT_EQ(b.command.find("F0 02"), std::string::npos);
    options = {};
    options.showDialog = true;
    b = Verify(structure, options);
    EXPECT_NE(b.command.find("F0 02 01 01 "), std::string::npos);
    EXPECT_NE(b.log.find("RQMGR: Activating Internal PV/MV Dialog "), std::string::npos);
}

TEST(PinCommandBuilderTest, ModificationPositions) {
    PinCommandOptions internal;
    internal.internal = true;
    internal.pinLengthTag = false;
    // Old PIN asked (confirm bit 1): old at offset 0 + 6, new at offset 8 + 6.
    Built b = Modify(ModifyStructure(0x82, 0x00, 0, 8, 8, 4, 0x03, 0, "00 24 00 81 10 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"),
                     internal);
    ASSERT_EQ(b.result, PinCommandResult::kOk) << b.log;
    EXPECT_EQ(b.command.substr(0, 36), "01 02 20 19 01 00 1A 52 18 01 06 0E ");
    // No old PIN: both positions are the new one.
    b = Modify(ModifyStructure(0x82, 0x00, 0, 0, 8, 4, 0x01, 0, "00 24 01 81 08 FF FF FF FF FF FF FF FF"), internal);
    EXPECT_EQ(b.command.substr(0, 36), "01 02 20 19 01 00 12 52 10 01 06 06 ");
    // A flexible PIN: new position 0 after the old one.
    b = Modify(ModifyStructure(0x82, 0x00, 0, 0, 8, 4, 0x03, 0, "00 24 00 81 08 FF FF FF FF FF FF FF FF"), internal);
    EXPECT_EQ(b.command.substr(0, 36), "01 02 20 19 01 00 12 52 10 01 06 00 ");
    // A 4-bit length unit outside a format-2 block, and a unit that is no multiple of 8.
    EXPECT_EQ(Modify(ModifyStructure(0x82, 0x04, 0, 8, 8, 4, 0x03, 0, kAsciiApdu), internal).result,
              PinCommandResult::kNotSupported);
    EXPECT_EQ(Modify(ModifyStructure(0x82, 0x03, 0, 8, 8, 4, 0x03, 0, kAsciiApdu), internal).result,
              PinCommandResult::kNotSupported);
}

TEST(PinCommandBuilderTest, LengthsThatDoNotFitASingleByteAreRefused) {
    // An APDU of 250 bytes: its tag length (APDU + 2) and the command's length byte would pass 255.
    std::string longApdu = "00 20 00 81 F5";
    for (int i = 0; i < 245; ++i) longApdu += " FF";
    PinCommandOptions options;
    EXPECT_EQ(Verify(VerifyStructure(0, 0x82, 0x08, 0x00, 8, 4, 0, longApdu.c_str()), options).result,
              PinCommandResult::kInvalid);
    // A position beyond the byte: offset 250 + 6.
    EXPECT_EQ(Modify(ModifyStructure(0x82, 0x00, 250, 8, 8, 4, 0x03, 0, kAsciiApdu)).result,
              PinCommandResult::kInvalid);
    // An APDU outside the structure.
    CMemBlock structure = VerifyStructure(0, 0x82, 0x08, 0x00, 8, 4, 0, kAsciiApdu);
    structure.SetAt(15, 14);
    EXPECT_EQ(Verify(structure).result, PinCommandResult::kInvalid);
    // With the dialog tag (4), the PIN tag's head (4) and the length tags (10), an APDU of 237
    // bytes makes a body of exactly 255; one more byte is refused.
    for (DWORD n : {237u, 238u}) {
        std::string apdu = "00 20 00 81 FF";
        for (DWORD i = 5; i < n; ++i) apdu += " FF";
        const Built b = Verify(VerifyStructure(0, 0x82, 0x08, 0x00, 8, 4, 0, apdu.c_str()));
        EXPECT_EQ(b.result, n == 237 ? PinCommandResult::kOk : PinCommandResult::kInvalid) << n;
        if (n == 237) {
            EXPECT_EQ(b.command.substr(0, 21), "01 02 20 18 01 00 FF ");
        }
    }
}

}  // namespace
