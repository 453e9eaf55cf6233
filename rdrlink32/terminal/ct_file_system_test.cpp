/*
 * Drives the terminal's file system through raw SELECT FILE and READ BINARY commands and compares
 * the answer bytes as hex text. Each command gets its own request record and buffer, while one
 * file system object keeps the current directory and file between commands, so the order of the
 * steps is part of the test. A stub reader supplies the card state and the reader tag.
 */
#include "rdrlink32/terminal/ct_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rdrlink32/terminal/ct_request_obj.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

class CardReader : public CCtReaderAccess {
public:
    // Ignores the command: the answer is 80 01 05 90 00 while `card` is set and 80 01 00 90 00
    // otherwise. The length passed in is not looked at, so `response` needs room for five bytes.
    signed char TransmitRaw(BYTE, BYTE, const BYTE*, WORD, BYTE* response, WORD& lenr) override {
        const BYTE answer[] = {0x80, 0x01, static_cast<BYTE>(card ? 0x05 : 0x00), 0x90, 0x00};
        std::copy(answer, answer + sizeof answer, response);
        lenr = sizeof answer;
        return 0;
    }
    std::string GetReaderTag() override { return "KVUSB"; }
    bool card = true;
};

// One terminal command against the file system, answered and finished as the CT-BCS layer does.
std::string RunCommand(CCtFileSystem& fs, std::vector<BYTE> command, WORD room = 100) {
    BYTE dad = 1, sad = 2;
    WORD lenr = room;
    signed char result = 0;
    std::vector<BYTE> buffer(room);
    CCtRequestObj request(1, dad, sad, static_cast<WORD>(command.size()), command.data(), lenr, buffer.data(),
                          result);
    if (command[1] == 0xA4)
        fs.SelectById(static_cast<WORD>(request.CommandByte(5) * 256 + request.CommandByte(6)), request);
    else
        fs.ReadSelected(request);
    request.FinishAnswer();
    return HexBytes(buffer.data(), lenr);
}

std::vector<BYTE> Select(WORD id) {
    return {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
}
const std::vector<BYTE> kRead = {0x00, 0xB0, 0x00, 0x00, 0x00};

TEST(CtFileSystem, WalkOfTheTreeWithItsAnswers) {
    CardReader reader;
    CCtFileSystem fs;
    fs.SetOwnerReader(&reader);
    // A refused select also drops the current file: after 7F60 fails from within 7F70, the next
    // read gives 6A 82 although 7021 was readable just before.
    struct Step {
        std::vector<BYTE> command;
        const char* answer;
    } steps[] = {
        {Select(0x7F60), "6A 82 "},
        {Select(0x3F00), "00 2D 00 2D 88 00 00 00 00 00 90 00 "},
        {kRead, "6A 82 "},
        {Select(0x7F70), "00 19 00 19 88 00 00 00 00 00 90 00 "},
        {Select(0x7021), "00 10 00 10 08 00 00 00 00 00 90 00 "},
        {kRead, "03 02 20 00 21 02 01 89 22 06 01 02 03 80 81 82 90 00 "},
        {Select(0x7F60), "6A 82 "},
        {kRead, "6A 82 "},
        {Select(0x3F00), "00 2D 00 2D 88 00 00 00 00 00 90 00 "},
        {Select(0x0020), "00 0F 00 0F 08 00 00 00 00 00 90 00 "},
        {kRead, "01 05 4B 56 55 53 42 02 02 00 01 03 02 20 00 90 00 "},
        {Select(0xFF11), "00 05 00 05 08 00 00 00 00 00 90 00 "},
        {kRead, "0E 03 01 01 02 90 00 "},
        {Select(0x7F60), "00 2D 00 2D 88 00 00 00 00 00 90 00 "},
        {Select(0x6020), "00 18 00 18 08 00 00 00 00 00 90 00 "},
        {kRead, "03 02 20 00 10 01 00 11 01 00 12 01 00 13 01 00 1E 02 01 F4 1F 02 01 F4 90 00 "},
        {Select(0x6031), "00 03 00 03 08 00 00 00 00 00 90 00 "},
        {kRead, "30 01 FF 90 00 "},
        {Select(0x6030), "00 04 00 04 08 00 00 00 00 00 90 00 "},
        {kRead, "30 02 01 03 90 00 "},
    };
    for (const Step& step : steps)
        EXPECT_EQ(RunCommand(fs, step.command), step.answer)
            << HexBytes(step.command.data(), (DWORD)step.command.size());

    // The steps ended in 7F60, from which 7F70 cannot be selected, so the walk starts again at the
    // master directory.
    reader.card = false;
    RunCommand(fs, Select(0x3F00));
    RunCommand(fs, Select(0x7F70));
    RunCommand(fs, Select(0x7021));
    // Object 21 now begins with 00 instead of 01. The file stays selected after a read, so the
    // next read needs no select; its 10 bytes of room take two 4-byte objects and the status word,
    // but not the 8-byte object 22.
    EXPECT_EQ(RunCommand(fs, kRead), "03 02 20 00 21 02 00 89 22 06 01 02 03 80 81 82 90 00 ");
    // A buffer too small for the whole file: the objects that do not fit are left out.
    EXPECT_EQ(RunCommand(fs, kRead, 10), "03 02 20 00 21 02 00 89 90 00 ");
}

}  // namespace
