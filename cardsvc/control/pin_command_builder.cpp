// The PERFORM and MODIFY VERIFICATION commands built from the part-10 PIN structures: time-out and
// dialog tags, the control byte from the PIN coding and fixed length, the PIN positions in the APDU,
// the optional length and message tags, and the command's length byte.
#include "cardsvc/control/pin_command_builder.h"

#include <cstdio>

#include "cardsvc/base/hex_line.h"
#include "common/cardaccess/pin_mask.h"

namespace {

using Log = std::function<void(const std::string&)>;

// Ends the build with a result other than success.
struct Refusal {
    // Thrown only inside Build's try block, by NotSupported and Fits, and never with kOk.
    PinCommandResult result;
};

// Logs the reason first, since the thrown result carries no text. Because it never returns,
// callers can use it as the end of a switch case or branch.
[[noreturn]] void NotSupported(const Log& log, const std::string& line) {
    log(line);
    throw Refusal{PinCommandResult::kNotSupported};
}

std::string Hex2(BYTE value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Reads low byte first, so 0D 00 00 00 gives 13. There is no bounds check here: Build calls it
// only after confirming that the structure is longer than its header.
DWORD ReadDword(const CMemBlock& block, DWORD at) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | block[at + static_cast<DWORD>(i)];
    return value;
}

// One byte of the command; a value that does not fit is refused rather than cut.
BYTE Fits(DWORD value) {
    if (value > 0xFF) throw Refusal{PinCommandResult::kInvalid};
    return static_cast<BYTE>(value);
}

// What both structures share: time-out, format, block and length formats, the APDU.
struct Common {
    BYTE timeOut, formatString, blockString, lengthFormat;
    CMemBlock apdu;
};

// Steps shared by both commands up to the control byte's base; returns the base and the format-2 finding.
struct Coding {
    // Uses the low nibble only: 0 for BCD, 1 for ASCII, 2 for format 2. The high nibble stays free
    // for a fixed PIN length.
    BYTE base;
    bool format2;
};

// Clears the command and writes the parts that precede tag 0x52: terminal addresses, command
// header, then the optional time-out and dialog tags. It must run before anything else is
// appended.
void StartCommand(bool verify, const Common& fields, PinCommandOptions& options, const Log& log, CMemBlock& command) {
    command.SetLength(0);
    // 01 02 are the destination and source addresses, not part of the command itself. FF at index
    // 6 only holds the place of the length byte, which Build overwrites once the body is complete:
    // 34 bytes in total give 34 - 7 = 0x1B.
    command.AppendHex(verify ? "01 02 20 18 01 00 FF" : "01 02 20 19 01 00 FF");
    // A zero time-out sends no tag 0x80 at all.
    if (fields.timeOut != 0) {
        command.AppendHex("80 01");
        command.AppendByte(fields.timeOut);
        log("RQMGR: Setting Timeout to " + std::to_string(fields.timeOut) + " Seconds");
    }
    if (!options.internal && !options.dialogSettingSent) {
        if (options.showDialog) {
            command.AppendHex("F0 02 01 01");
            log("RQMGR: Activating Internal PV/MV Dialog ");
        } else {
            command.AppendHex("F0 02 00 00");
            log("RQMGR: Deactivating Internal PV/MV Dialog ");
        }
        // The flag lives in the caller's options, so later builds with the same options leave the
        // dialog tag out until the caller clears it.
        options.dialogSettingSent = true;
    }
    if (fields.formatString & 0x04) NotSupported(log, "RQMGR: Not supported format <right justify>");
    // The APDU goes through the mask because its data field is where the PIN belongs, and PIN
    // bytes must not show in the log.
    log("RQMGR: APDU to Card: " + MaskedCommandHex(fields.apdu.GetData(), fields.apdu.GetLength()));
}

// Chooses the control byte's base from the low two bits of the format string. Values 0 and 3 end
// the build, 2 (ASCII) is taken at once, and 1 (BCD) is examined further to tell format 2 from
// plain BCD.
Coding PinCoding(bool verify, const Common& fields, const Log& log) {
    const CMemBlock& apdu = fields.apdu;
    switch (fields.formatString & 0x03) {
        case 0: NotSupported(log, "RQMGR: Not supported PIN Format (binary) <0>");
        case 2: return {1, false};
        case 3: NotSupported(log, "RQMGR: Not supported PIN Format <3>");
        default: break;
    }
    log("RQMGR: BCD Format <1>");
    const DWORD n = apdu.GetLength();
    const bool lengthFormat = (fields.lengthFormat & 0x10) == 0 && (fields.lengthFormat & 0x0F) == 4;
    const bool formatString = (fields.formatString & 0x83) == 0x81;
    // 13 bytes are a 5-byte APDU header and one 8-byte PIN block; a modify may carry two blocks,
    // which makes 21.
    const bool length = n == 13 || (!verify && n == 21);
    // The length test comes first so that a short APDU is not read past its end. The high nibble 2
    // marks a format-2 block, as in 24 for a four-digit PIN.
    const bool block = n > 5 && (apdu[5] & 0xF0) == 0x20;
    bool filler = true;
    // Only a verify is checked for FF filler. In a modify with two blocks, the second block's own
    // 2x byte at index 13 would fail this test.
    if (verify)
        for (DWORD i = 6; i < n; ++i) filler = filler && apdu[i] == 0xFF;
    log("RQMGR: IsFormat2 (0) <" + std::to_string(lengthFormat) + "," + std::to_string(formatString) + "," +
        std::to_string(length) + ">");
    log("RQMGR: IsFormat2 (1) <" + std::to_string(block) + "," + std::to_string(filler) + ">");
    const bool format2 = lengthFormat && formatString && length && block && filler;
    return {static_cast<BYTE>(format2 ? 2 : 0), format2};
}

// Shared path of both commands: check the structure, write the start, find the coding, add tag
// 0x52 with control byte, positions and APDU, then the optional tags, and last the length byte.
// Refusals thrown by the helpers become the return value.
PinCommandResult Build(bool verify, const CMemBlock& structure, PinCommandOptions& options, const Log& log,
                       CMemBlock& command) {
    const DWORD header = verify ? pin_structure::kVerifyHeader : pin_structure::kModifyHeader;
    const DWORD lengthAt = verify ? pin_structure::kVerifyDataLength : pin_structure::kModifyDataLength;
    // A structure that is only a header has no APDU and is refused too. This check also keeps the
    // subtraction below from wrapping.
    if (structure.GetLength() <= header) return PinCommandResult::kInvalid;
    const DWORD dataLength = ReadDword(structure, lengthAt);
    // Compared by subtraction, because header plus a huge client-supplied length could overflow.
    // With 13 bytes after the header, a length of 0x0E is refused; surplus bytes behind the APDU
    // are ignored.
    if (dataLength > structure.GetLength() - header) return PinCommandResult::kInvalid;
    try {
        Common fields{structure[0], structure[2], structure[3], structure[4], structure.Mid(header, dataLength)};
        const DWORD apduLength = fields.apdu.GetLength();
        if (verify) {
            const BYTE max = structure[5], min = structure[6];
            log("RQMGR: Setting up APDU from CCID");
            log("RQMGR: PIN (min: " + std::to_string(min) + ", max: " + std::to_string(max) + ")");
            StartCommand(true, fields, options, log, command);
            const Coding coding = PinCoding(true, fields, log);
            BYTE control = coding.base;
            // Bits 3 to 6 hold the PIN offset: 0x89 gives 1.
            const DWORD e = (fields.formatString >> 3) & 0x0F;
            log("RQMGR: Mkt PIN Position start [0]=<" + std::to_string(e) + ">");
            DWORD position = 0;
            // Positions count APDU bytes from 1, so 6 is the first data byte. Format 2 maps
            // offsets 0 and 1 both to 6, and offset 2 to 7.
            const DWORD format2Position = e >= 2 ? e + 5 : 6;
            // Bit 7 means the offset is in bytes; a zero offset is the same in either unit. ASCII
            // format 0x82 has offset 0 and gives position 6.
            if ((fields.formatString & 0x80) || e == 0)
                position = coding.format2 ? format2Position : e + 6;
            else if (coding.format2)
                position = format2Position;
            else
                NotSupported(log, "RQMGR: Not supported system unit <Bits>");
            log("RQMGR: Mkt PIN Position start [1]=<" + std::to_string(position) + ">");
            // 0x47 means a 4-bit length field and a 7-byte PIN block. A length field is accepted
            // only for format 2.
            const BYTE lengthSize = fields.blockString >> 4, blockSize = fields.blockString & 0x0F;
            log("RQMGR: PIN Len Size <" + std::to_string(lengthSize) + "> Bits");
            log("RQMGR: PIN Block Size <" + std::to_string(blockSize) + "> Bytes");
            if (lengthSize != 0) {
                if (!coding.format2)
                    NotSupported(log, "RQMGR: ## Error - Not supported PIN len position on coding <> format2");
                if (blockSize != 0 && blockSize != 6 && blockSize != 7)
                    NotSupported(log, "RQMGR: ## Error - format2 but PIN Block size not 6 or 7");
                if (lengthSize != 4) NotSupported(log, "RQMGR: ## Error - format2 pin len must be the second nibble");
            }
            if (structure[7] & 0x01) {
                if (min == max) {
                    // Length 6 in format 2 gives 0x62.
                    control = static_cast<BYTE>(max << 4 | coding.base);
                    log("RQMGR: Fix Pin Len, setting Ctrl Byte to " + std::to_string(control));
                } else {
                    log("RQMGR: #Warning - Fix Pin Len definiert aber PINmin!= PINmax");
                }
            }
            command.AppendByte(0x52);
            // The 2 counts the control and position bytes: a 13-byte APDU gives 0x0F.
            command.AppendByte(Fits(apduLength + 2));
            command.AppendByte(control);
            command.AppendByte(Fits(position));
            command.Append(fields.apdu);
            if (options.pinLengthTag) {
                if (max > 15)
                    log("RQMGR: Actung - Max. PIN L\xE4nge ist > 15 Byte. Behandlung aber in rdrcore32.dll");
                log("RQMGR: Adding Support for Tag 0x51");
                const BYTE tags[] = {0x51, 0x02, min, max, 0x53, 0x01, structure[11], 0x54, 0x01, structure[8]};
                command.AppendBytes(tags, sizeof tags);
            } else {
                log("RQMGR: Reader doesn't support Tag 0x51");
            }
        } else {
            const BYTE max = structure[7], min = structure[8];
            log("RQMGR: Setting up APDU from CCID(MV)");
            StartCommand(false, fields, options, log, command);
            const Coding coding = PinCoding(false, fields, log);
            // Bit 4 set, or a zero length format, skips the unit check. Otherwise 8 is accepted, 4
            // only with format 2, and other units are refused.
            if (fields.lengthFormat != 0 && (fields.lengthFormat & 0x10) == 0) {
                const BYTE unit = fields.lengthFormat & 0x0F;
                log("RQMGR: System unit are " + std::to_string(unit) + " Bits");
                if (unit == 4) {
                    if (!coding.format2) NotSupported(log, "RQMGR: Not supported - System unit are 4 Bits but not Format2");
                    log("RQMGR: OK, Format2");
                } else if (unit != 8) {
                    NotSupported(log, "RQMGR: Not supported - System unit are <Bits> and not mult. of 8");
                }
            }
            BYTE control = coding.base;
            // Differing limits give 0, so the control byte keeps just its base.
            const BYTE fixed = max == min ? max : 0;
            if (structure[10] & 0x01) {
                control = static_cast<BYTE>(fixed << 4 | coding.base);
                log("RQMGR: Fix Pin Len, setting Ctrl Byte to 0x" + Hex2(control));
            }
            const BYTE confirm = structure[9], offsetOld = structure[5], offsetNew = structure[6];
            DWORD newPosition = offsetNew + 6u;
            // Bit 1 of the confirm byte asks for the current PIN as well. If the new PIN's offset
            // is then 0, its position is sent as 0 instead of 6.
            if (offsetNew == 0 && (confirm & 0x02)) {
                newPosition = 0;
                log("RQMGR: Flex PIN detected");
            }
            // Without entry of the current PIN both positions are the new one. With confirm 03,
            // old offset 0 and new offset 8, the positions are 6 and 14.
            const DWORD oldPosition = (confirm & 0x02) ? offsetOld + 6u : newPosition;
            command.AppendByte(0x52);
            // One more than in a verify, for the second position byte.
            command.AppendByte(Fits(apduLength + 3));
            command.AppendByte(control);
            command.AppendByte(Fits(oldPosition));
            command.AppendByte(Fits(newPosition));
            command.Append(fields.apdu);
            if (options.pinLengthTag) {
                log("RQMGR: Adding Support for Tag 0x51");
                const BYTE tags[] = {0x51, 0x02, min, max, 0x53, 0x03, structure[14], structure[15], structure[16],
                                     0x54, 0x01, structure[11]};
                command.AppendBytes(tags, sizeof tags);
            } else {
                log("RQMGR: Reader doesn't support Tag 0x51");
            }
        }
        // The command's own length byte: a longer body would be sent with a wrong length.
        command.SetAt(6, Fits(command.GetLength() - 7));
    } catch (const Refusal& refusal) {
        // Drops the half-built command, so a refused build leaves no bytes that could be sent.
        command.SetLength(0);
        return refusal.result;
    }
    return PinCommandResult::kOk;
}

}  // namespace

PinCommandResult BuildVerifyCommand(const CMemBlock& structure, PinCommandOptions& options, const Log& log,
                                    CMemBlock& command) {
    return Build(true, structure, options, log, command);
}

PinCommandResult BuildModifyCommand(const CMemBlock& structure, PinCommandOptions& options, const Log& log,
                                    CMemBlock& command) {
    return Build(false, structure, options, log, command);
}

// For logging: the header stays readable and only the APDU behind it is masked. Without bytes
// behind the header, everything is printed as it is.
std::string MaskedPinStructure(const CMemBlock& structure, DWORD header) {
    if (structure.GetLength() <= header) return HexLine(structure);
    return HexLine(structure.GetData(), header) +
           MaskedCommandHex(structure.GetData(header), structure.GetLength() - header);
}
