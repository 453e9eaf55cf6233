/*
 * Checks the request record from the caller's side: classification, answers at the edge of the
 * buffer, parsing of data objects and masking in the log. Call plays the caller and owns the
 * variables and the buffer that a record points to, so results are read from the Call after the
 * record has worked on it. Log output is caught by a channel that collects text.
 */
#include "rdrlink32/terminal/ct_request_obj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// Takes int so that characters and numbers can be mixed freely in one list; each value is cut to a
// byte.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int v : values) bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

// The caller's side of one reader_data call.
struct Call {
    // The buffer is four bytes longer than the size reported in `lenr`, and all of it starts as
    // 0xEE. A write past the reported size therefore shows up as a changed byte instead of going
    // outside the vector.
    explicit Call(std::vector<BYTE> cmd, WORD bufferSize = 64, BYTE d = 1, BYTE s = 2)
        : command(std::move(cmd)), buffer(bufferSize + 4, 0xEE), dad(d), sad(s), lenr(bufferSize) {}
    // The record points into this Call, which must outlive it. Make only one record per Call: the
    // first sets `lenr` to 0, and a second would take that 0 as its buffer size. The record cannot
    // be copied, so it is built directly in the caller's variable.
    CCtRequestObj Record() {
        return CCtRequestObj(7, dad, sad, static_cast<WORD>(command.size()), command.data(), lenr,
                             buffer.data(), result);
    }
    std::string Answer() const { return HexBytes(buffer.data(), lenr); }

    std::vector<BYTE> command;
    std::vector<BYTE> buffer;
    BYTE dad, sad;
    WORD lenr;
    signed char result = 0;
};

// Besides a command for each row, the cases include near misses that differ in one byte, such as
// 20 11 01 01 or FF 80 02 00, and two that tell a narrow row from the wildcard row behind it: 20
// 13 00 47 and 20 13 00 46.
TEST(CtRequestClassify, TableOfCommands) {
    struct Case {
        std::vector<BYTE> command;
        int id;
    } cases[] = {
        {Bytes({0x20, 0x16, 0, 0}), eCmd2016},
        {Bytes({0x20, 0x17, 0, 0}), eCmd2017},
        {Bytes({0x00, 0xA4, 0, 0}), eCmdSelectFile},
        {Bytes({0x00, 0xB0, 0, 0}), eCmdReadBinary},
        {Bytes({0x00, 0xD0, 0, 0}), eCmdWriteBinary},
        {Bytes({0x00, 0x20, 0, 0x81}), eCmdVerify},
        {Bytes({0x20, 0x12, 1, 1}), eCmdRequestIcc},
        {Bytes({0x20, 0x11, 0, 1}), eCmdResetCtHardware},
        {Bytes({0x20, 0x11, 1, 1}), eCmdOther},
        {Bytes({0x20, 0x10, 1, 0}), eCmdReset},
        {Bytes({0x20, 0x10, 1, 1}), eCmdResetAtr},
        {Bytes({0x20, 0x10, 1, 2}), eCmdResetHistory},
        {Bytes({0x20, 0x10, 1, 3}), eCmdOther},
        {Bytes({0x20, 0x13, 0, 0x47}), eCmdPropGetAllVersions},
        {Bytes({0x20, 0x13, 0, 0x46}), eCmdGetStatus},
        {Bytes({0x20, 0x14, 0, 0}), eCmdDeactivate},
        {Bytes({0x20, 0x15, 1, 0}), eCmdEject},
        {Bytes({0x20, 0x18, 1, 0}), eCmdPerformVerification},
        {Bytes({0x20, 0x19, 1, 0}), eCmdModifyVerification},
        {Bytes({0x20, 0x1F, 1, 0}), eCmdReset1},
        {Bytes({0x80, 0x60, 0, 0}), eCmdSetInterfaceParameter},
        {Bytes({0x80, 0x70, 0, 0}), eCmdFreeze},
        {Bytes({0x80, 0x71, 0, 5}), eCmdWaitFreeze},
        {Bytes({0x80, 0x90, 0, 0}), eCmdPropHwReset},
        {Bytes({0xFF, 0x90, 0, 0}), eCmdPropHwReset},
        {Bytes({0xFF, 0x80, 0, 0}), eCmdPropGetCrcStatistic},
        {Bytes({0xFF, 0x80, 1, 0}), eCmdTest1},
        {Bytes({0xFF, 0x80, 3, 0}), eCmdTest2},
        {Bytes({0xFF, 0x80, 4, 0}), eCmdInternalInit},
        {Bytes({0xFF, 0x80, 2, 0}), eCmdOther},
        {Bytes({0xFF, 0xA0, 0, 0}), eCmdPropChangeSpeed},
        {Bytes({0xFF, 0xA1, 0, 0}), eCmdInternalClose},
        {Bytes({0xFF, 0xFF, 0, 0}), eCmdUnknownB},
        {Bytes({0xFF, 0xFE, 0, 0}), eCmdUnknownC},
        {Bytes({0xFF, 0xB0, 1, 9}), ePropInternalInit},
        {Bytes({0xFF, 0xB0, 2, 9}), ePropInternalClose},
        {Bytes({0xFF, 0xB0, 3, 9}), ePropInternalSetupReaderDataObj},
        {Bytes({0xFF, 0xB1, 0, 9}), eCmdPropFfB1},
        {Bytes({0xFF, 0xB1, 1, 9}), eCmdOther},
        {Bytes({0x20, 0x12}), eCmdOther},  // shorter than a header
    };
    // Every case gets a new Call, since a record uses up its `lenr`.
    for (Case& c : cases) {
        Call call(c.command);
        EXPECT_EQ(call.Record().ClassifyCommand(), c.id)
            << HexBytes(c.command.data(), (DWORD)c.command.size());
    }
    EXPECT_STREQ(CCtRequestObj::CommandName(eCmdResetHistory), "Reset + History");
    EXPECT_STREQ(CCtRequestObj::CommandName(eCmdOther), "");
}

TEST(CtRequestAnswer, AppendAndFinishStayInsideTheCallersBuffer) {
    {
        // One byte is already in the buffer of 2, so the status word needs 3 places; it falls back
        // to overwriting from the end and the byte 11 disappears.
        Call call(Bytes({0x80, 0x70, 1, 0}), 2);
        CCtRequestObj record = call.Record();
        EXPECT_EQ(call.lenr, 0) << "a new record starts with an empty answer";
        BYTE one = 0x11;
        ASSERT_TRUE(record.AppendAnswer(&one, 1));
        record.SetStatus(0x6A80);
        record.FinishAnswer();
        EXPECT_EQ(call.Answer(), "6A 80 ") << "the status overwrites the whole buffer";
        // The addresses began as 1 and 2; a finished status swaps them, so that the answer goes
        // back to the sender.
        EXPECT_EQ(call.dad, 2);
        EXPECT_EQ(call.sad, 1);
        // First byte beyond the reported size: it must still hold the fill value.
        EXPECT_EQ(call.buffer[2], 0xEE);
    }
    {
        // The normal case: 3 data bytes and 2 status bytes fit in 10, so nothing is overwritten.
        Call call(Bytes({0x20, 0x13, 0, 0x46}), 10);
        CCtRequestObj record = call.Record();
        BYTE data[3] = {1, 2, 3};
        record.AppendAnswer(data, 3);
        record.SetStatusOk();
        record.FinishAnswer();
        EXPECT_EQ(call.Answer(), "01 02 03 90 00 ");
        EXPECT_EQ(record.GetAnswerStatus(), 0x9000);
    }
    {
        // No status set: the answer is exactly what was appended, never the buffer's stale bytes.
        Call call(Bytes({0x20, 0x13, 0, 0x46}), 10);
        CCtRequestObj record = call.Record();
        BYTE data[4] = {0x10, 0x20, 0x30, 0x40};
        record.AppendAnswer(data, 4);
        record.FinishAnswer();
        // Four appended bytes stay four: neither a status word nor the remaining six places of the
        // buffer are counted.
        EXPECT_EQ(call.lenr, 4);
        EXPECT_EQ(call.dad, 1) << "addresses stay without a status";
    }
    {
        // A buffer too small for any status word: nothing written outside it.
        Call call(Bytes({0x80, 0x70, 1, 0}), 1);
        CCtRequestObj record = call.Record();
        record.SetStatus(0x6A00);
        record.FinishAnswer();
        EXPECT_EQ(call.lenr, 0);
        // Even the one byte that belongs to the buffer stays untouched; half a status word is
        // never written.
        EXPECT_EQ(call.buffer[0], 0xEE);
        EXPECT_EQ(call.buffer[1], 0xEE);
    }
    {
        // The buffer pointer is valid here because of the four spare bytes, so it is the capacity
        // of 0 alone that makes AppendAnswer refuse.
        Call call(Bytes({0x20, 0x13, 0, 0x46}), 0);
        CCtRequestObj record = call.Record();
        EXPECT_EQ(record.GetAnswerStatus(), 0xFFFF);
        BYTE data = 1;
        EXPECT_FALSE(record.AppendAnswer(&data, 1));
        // Restoring sets the length to the capacity, which is 0 here as well.
        record.RestoreResponseLength();
        EXPECT_EQ(call.lenr, 0);
    }
}

TEST(CtRequestDataObjects, ParseCoversP3ButNeverPassesTheCommand) {
    {
        // The objects take 3 + 4 + 2 = 9 bytes, exactly P3, so parsing succeeds.
        Call call(Bytes({0x20, 0x18, 1, 0, 9, 0x80, 1, 30, 0x50, 2, 'H', 'i', 0xF0, 0}));
        CCtRequestObj record = call.Record();
        EXPECT_TRUE(record.ParseDataObjects());
        EXPECT_EQ(record.DataObjectCount(), 3);
        ASSERT_NE(record.FindDataObject(0x50), nullptr);
        EXPECT_EQ(record.FindDataObject(0x50)->GetLength(), 2u);
        EXPECT_EQ(record.FindDataObject(0xF0)->FirstByte(1), 1) << "an empty object gives the fallback";
        EXPECT_EQ(record.FindDataObject(0x52), nullptr);
        int seen = 0;
        for (const CCtTLV* o = record.FirstDataObject(); o != nullptr; o = record.NextDataObject()) ++seen;
        EXPECT_EQ(seen, 3);
    }
    {
        // P3 promises 20 bytes; the command holds 3; the object inside promises 5.
        Call call(Bytes({0x20, 0x18, 1, 0, 20, 0x80, 5, 30}));
        CCtRequestObj record = call.Record();
        // The span is min(20, 3) = 3 bytes. Object 80 claims 5 bytes of value where only one
        // follows, so it is not kept and the count stays at 0.
        EXPECT_FALSE(record.ParseDataObjects());
        EXPECT_EQ(record.DataObjectCount(), 0);
    }
    {
        // Ten objects: nine are kept.
        std::vector<BYTE> command = Bytes({0x80, 0x60, 0, 0, 20});
        // Each object is a tag from 21 to 2A with length 0, two bytes in all, so the ten of them
        // match P3 = 20.
        for (int i = 0; i < 10; ++i) command.insert(command.end(), {static_cast<BYTE>(0x21 + i), 0});
        Call call(command);
        CCtRequestObj record = call.Record();
        // Parsing stops at the limit with offset 18, short of P3; the result is FALSE although
        // each object is well formed.
        EXPECT_FALSE(record.ParseDataObjects());
        EXPECT_EQ(record.DataObjectCount(), CCtRequestObj::kMaxDataObjects);
    }
}

// Collects everything written, so a test can search for text that must or must not appear.
class RecordingChannel : public CDebugOutput {
public:
    void Write(const char* text, BOOL newline) override {
        log += text;
        if (newline) log += "\n";
    }
    std::string log;
};

TEST(CtRequestLog, LinesOfSixteenWithPinDataMasked) {
    RecordingChannel channel;
    Call plain(Bytes({0x20, 0x13, 0x00, 0x46, 0x00, 'A', 'B'}));
    plain.Record().LogRequest(&channel);
    // The search starts at `dad=` because the thread id before it differs from run to run.
    // `lenr=64` is the buffer size of the Call, not the answer length, which is 0 by now.
    EXPECT_NE(channel.log.find("dad=1, sad= 2, lenr=64 lenc=7)\n< 20 13 00 46 00 41 42 "), std::string::npos)
        << channel.log;
    // The leading blank belongs to the match: 0x20 shows as itself, 13 and 00 as dots, 46 as F.
    EXPECT_NE(channel.log.find(" ..F.AB\n"), std::string::npos) << channel.log;

    // Each command contains the bytes 12 34 within its secret part, which gives all cases one text
    // to search for. `dad` only changes the first log line; the masking depends on the command
    // bytes.
    struct Case {
        std::vector<BYTE> command;
        BYTE dad;
    } pinCases[] = {
        {Bytes({0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0},
        {Bytes({0x00, 0x24, 0x00, 0x81, 0x04, 0x12, 0x34, 0x56, 0x78}), 0},
        {Bytes({0x80, 0x2C, 0x00, 0x81, 0x04, 0x12, 0x34, 0x56, 0x78}), 0},
        {Bytes({0x20, 0x18, 0x01, 0x00, 0x06, 0x52, 0x04, 0x12, 0x34, 0x56, 0x78}), 1},
        {Bytes({0x20, 0x19, 0x01, 0x00, 0x06, 0x52, 0x04, 0x12, 0x34, 0x56, 0x78}), 1},
    };
    for (Case& c : pinCases) {
        // Without this, text from an earlier case could satisfy or spoil the searches below.
        channel.log.clear();
        Call call(c.command, 64, c.dad);
        CCtRequestObj record = call.Record();
        record.LogRequest(&channel);
        EXPECT_EQ(channel.log.find("12 34"), std::string::npos) << channel.log;
        // Proves that the line was written and masked; the search for 12 34 alone would also pass
        // on an empty log.
        EXPECT_NE(channel.log.find("** ** "), std::string::npos) << channel.log;
        EXPECT_EQ(record.GetCommandHex().find("12 34"), std::string::npos);
    }

    // The answer to a DECIPHER is the plaintext: its status word alone shows.
    channel.log.clear();
    Call decipher(Bytes({0x00, 0x2A, 0x80, 0x86, 0x03, 0x81, 0x0A, 0x0B, 0x00}), 64, 0);
    const BYTE deciphered[] = {0x53, 0x45, 0x43, 0x90, 0x00};
    CCtRequestObj answered = decipher.Record();
    // The status word is part of these bytes, so the record needs no SetStatus or FinishAnswer
    // before it is logged.
    answered.SetAnswer(deciphered, sizeof deciphered);
    answered.LogAnswer(&channel, 1);
    // Of the five bytes the first three are masked and the last two, the status word, stay
    // readable.
    EXPECT_NE(channel.log.find("> ** ** ** 90 00 "), std::string::npos) << channel.log;
    EXPECT_EQ(channel.log.find("53 45"), std::string::npos) << channel.log;
}

}  // namespace
