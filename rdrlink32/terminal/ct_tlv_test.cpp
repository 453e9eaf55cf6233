/*
 * Checks the parsing and encoding of card-terminal data objects against exact bytes. The card
 * status cases run without hardware: a fake reader returns a set answer or error, a file system
 * object links it to the status object, and a recording channel keeps the log text. The fakes are
 * attached by pointer, so they are declared before the status object and outlive it.
 */
#include "rdrlink32/terminal/ct_tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "rdrlink32/terminal/ct_file_system.h"
#include "rdrlink32/terminal/ct_request_obj.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int v : values) bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

std::string Hex(const std::vector<BYTE>& bytes) {
    return HexBytes(bytes.data(), static_cast<DWORD>(bytes.size()));
}

TEST(CtTlvParse, ShortAndLongLengthsAndObjectsThatReachPastTheirBytes) {
    std::vector<BYTE> shortForm = Bytes({0x80, 0x01, 0x0F});
    // One object serves all the cases, so the failing ones also prove that a parse drops the
    // length and pointer of the one before.
    CCtTLV object;
    ASSERT_TRUE(object.Parse(shortForm.data(), 3));
    EXPECT_EQ(object.GetTag(), 0x80);
    EXPECT_EQ(object.GetLength(), 1u);
    EXPECT_EQ(object.GetValue()[0], 0x0F);
    EXPECT_EQ(object.Size(), 3u);

    std::vector<BYTE> longForm = Bytes({0x50, 0xFF, 0x01, 0x2C});
    longForm.resize(4 + 300, 0x41);
    ASSERT_TRUE(object.Parse(longForm.data(), static_cast<DWORD>(longForm.size())));
    EXPECT_EQ(object.GetTag(), 0x50);
    EXPECT_EQ(object.GetLength(), 300u);
    EXPECT_EQ(object.GetValue(), longForm.data() + 4);
    EXPECT_EQ(object.Size(), 304u);

    // Each of these promises more than the bytes hold: nothing is read past them.
    struct Case {
        std::vector<BYTE> bytes;
        const char* what;
    } cases[] = {{Bytes({0x80, 0x02, 0x0F}), "value cut short"},
                 {Bytes({0x80}), "no length byte"},
                 {Bytes({0x50, 0xFF, 0x01}), "long length cut short"},
                 {Bytes({0x50, 0xFF, 0x01, 0x2C, 0x00}), "long value cut short"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(object.Parse(c.bytes.data(), static_cast<DWORD>(c.bytes.size()))) << c.what;
        EXPECT_EQ(object.GetLength(), 0u) << c.what;
        EXPECT_EQ(object.GetValue(), nullptr) << c.what;
    }
}

// The constructor's bytes sit in a member of its own. The base's private value_ stays empty until
// Fill copies them over, so the tests go through the normal fill on demand.
class ValueObject : public CCtTLVOut {
public:
    explicit ValueObject(std::vector<BYTE> value) : value_(std::move(value)) {}
    BYTE GetTag() const override { return 0x50; }
    void Fill() override { SetValue(value_.data(), static_cast<DWORD>(value_.size())); }

private:
    std::vector<BYTE> value_;
};

TEST(CtTlvOut, ConstantObjectsAndTheLongLengthEncode) {
    EXPECT_EQ(Hex(CCtTLV22().Encode()), "22 06 01 02 03 80 81 82 ");
    EXPECT_EQ(Hex(CCtTLV1E().Encode()), "1E 02 01 F4 ");
    EXPECT_EQ(Hex(CCtTLV03().Encode()), "03 02 20 00 ");
    EXPECT_EQ(Hex(CCtTLV30Status().Encode()), "30 01 FF ");

    // 300 is above 254, so the length is written as FF 01 2C, and 300 + 4 gives 304.
    ValueObject big(std::vector<BYTE>(300, 0x5A));
    EXPECT_EQ(big.Size(), 304u);
    std::vector<BYTE> encoded = big.Encode();
    ASSERT_EQ(encoded.size(), 304u);
    EXPECT_EQ(Hex({encoded.begin(), encoded.begin() + 5}), "50 FF 01 2C 5A ");
}

// A reader whose GET STATUS answer the test sets.
class StatusReader : public CCtReaderAccess {
public:
    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override {
        // Counted and recorded before anything can fail, so failing exchanges show up as well. A
        // set error returns with response and lenr untouched.
        ++calls;
        lastCommand.assign(command, command + lenc);
        lastDad = dad, lastSad = sad;
        if (result != 0) return result;
        // Refuses an answer larger than the room given, as the copy below would overrun the
        // response.
        if (answer.size() > lenr) return -11;
        std::copy(answer.begin(), answer.end(), response);
        lenr = static_cast<WORD>(answer.size());
        return 0;
    }
    std::string GetReaderTag() override { return "KVUSB"; }

    std::vector<BYTE> answer;
    signed char result = 0;
    int calls = 0;
    std::vector<BYTE> lastCommand;
    BYTE lastDad = 0, lastSad = 0;
};

class RecordingChannel : public CDebugOutput {
public:
    void Write(const char* text, BOOL newline) override {
        log += text;
        if (newline) log += "\n";
    }
    std::string log;
};

TEST(CtTlvOut, CardStatusAsksTheReaderEachTimeAndFallsBack) {
    StatusReader reader;
    RecordingChannel channel;
    CCtFileSystem fileSystem;
    fileSystem.SetOwnerReader(&reader);
    fileSystem.SetChannel(&channel);
    CCtTLV21 status;
    status.AttachFileSystem(&fileSystem);

    // The third row holds 02, which the scan does not know, and ends as not inserted. The short
    // and the failed answers give 89 alone, which makes the encoding one byte shorter.
    struct Case {
        std::vector<BYTE> answer;
        signed char result;
        const char* value;
        const char* logged;
    } cases[] = {
        {Bytes({0x80, 0x01, 0x05, 0x90, 0x00}), 0, "21 02 01 89 ", "Karte eingef\xFChrt"},
        {Bytes({0x80, 0x01, 0x00, 0x90, 0x00}), 0, "21 02 00 89 ", "Karte NICHT eingef\xFChrt"},
        {Bytes({0x80, 0x01, 0x02, 0x90, 0x00}), 0, "21 02 00 89 ", "NICHT gefunden"},
        // The status word's bytes are no status bytes.
        {Bytes({0x80, 0x90, 0x00}), 0, "21 02 00 89 ", "NICHT gefunden"},
        {Bytes({0x90, 0x00}), 0, "21 01 89 ", "#Fehler I/O OK: 0 RspLen: 2"},
        {{}, -8, "21 01 89 ", "#Fehler I/O OK: -8"},
    };
    for (const Case& c : cases) {
        reader.answer = c.answer;
        reader.result = c.result;
        channel.log.clear();
        int before = reader.calls;
        EXPECT_EQ(Hex(status.Encode()), c.value);
        // At least one, not exactly one: the first encoding fills the empty object and then
        // refreshes it, which asks twice, while later ones only refresh.
        EXPECT_GE(reader.calls, before + 1) << "every encoding asks the reader";
        EXPECT_NE(channel.log.find(c.logged), std::string::npos) << channel.log;
    }
    EXPECT_EQ(Hex(reader.lastCommand), "20 13 00 80 00 ");
    EXPECT_EQ(reader.lastDad, 1);
    EXPECT_EQ(reader.lastSad, 2);
}

// The size asked first and an encoding that differs afterwards: the answer holds what was encoded.
TEST(CtTlvOut, WriteToAppendsTheEncodingThatWasMadeWithinTheBuffer) {
    StatusReader reader;
    CCtFileSystem fileSystem;
    fileSystem.SetOwnerReader(&reader);
    CCtTLV21 status;
    status.AttachFileSystem(&fileSystem);
    reader.answer = Bytes({0x80, 0x01, 0x05, 0x90, 0x00});
    // Fills the object from a good answer: the value is 01 89, so 2 + 2 bytes.
    EXPECT_EQ(status.Size(), 4u);
    reader.result = -8;  // the next GET STATUS fails: value 89 alone

    BYTE dad = 1, sad = 2;
    WORD lenr = 4;
    signed char result = 0;
    // The buffer is larger than the room of 4 and filled with EE, so a write past the room or past
    // the encoding shows.
    std::vector<BYTE> buffer(8, 0xEE);
    std::vector<BYTE> command = Bytes({0x00, 0xB0, 0x00, 0x00, 0x00});
    CCtRequestObj request(1, dad, sad, 5, command.data(), lenr, buffer.data(), result);
    // WriteTo encodes again, the value shrinks to 89, and three bytes are appended instead of the
    // four that Size gave.
    ASSERT_TRUE(status.WriteTo(request));
    EXPECT_EQ(lenr, 3);
    EXPECT_EQ(Hex({buffer.begin(), buffer.begin() + 5}), "21 01 89 EE EE ");

    // Five value bytes encode to 7, more than the whole room of 4. Neither the count nor the byte
    // after the first object may change.
    ValueObject tooBig(std::vector<BYTE>(5, 1));
    EXPECT_FALSE(tooBig.WriteTo(request));
    EXPECT_EQ(lenr, 3);
    EXPECT_EQ(buffer[3], 0xEE);
}

}  // namespace
