// The parallel-port reader's own checks that need no driver: which bytes a read brings count as
// one whole block, and the names it goes by.
#include <gtest/gtest.h>

#include "rdrlink32/lines/ct_api_bcs_lpt.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {

// The check byte is worked out by hand per case: 2E^E0^00 is CE, so CE passes and CF fails. The
// I-block has LEN 05, so 3 + 5 + 1 = 9 bytes must be there; with LEN FF the same nine bytes fall
// short of the 259 that LEN asks for.
TEST(CtApiBcsLptTest, AReadIsOneWholeBlockOnlyWhenLengthAndCheckByteFit) {
    struct Case {
        const char* name;
        const char* bytes;
        bool whole;
    } cases[] = {
        {"S-block", "2E E0 00 CE", true},
        {"I-block with INF", "21 00 05 80 01 05 90 00 30", true},
        {"check byte wrong", "2E E0 00 CF", false},
        {"shorter than four bytes", "2E E0 00", false},
        {"one byte", "2E", false},
        {"LEN past the bytes read", "21 00 FF 80 01 05 90 00 30", false},
        {"bytes beyond LEN", "2E E0 00 CE 00", false},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Hex(std::string(c.bytes) + " ");
        // The case name is printed on a mismatch, since all cases share this one check.
        EXPECT_EQ(CCtApiBcsLpt::IsWholeBlock(bytes.data(), static_cast<DWORD>(bytes.size())), c.whole) << c.name;
    }
}

TEST_F(ReaderTest, TheParallelPortReadersNames) {
    CCtApiBcsLpt reader;
    EXPECT_EQ(reader.GetReaderId(), eReaderTypeLpt);
    EXPECT_EQ(reader.GetReaderTag(), "KVLPT");
    EXPECT_EQ(reader.GetDeviceName(), "\\\\.\\KVRDEV");
    EXPECT_EQ(reader.GetDriverName(), "drivers\\kvlpt.sys");
    EXPECT_TRUE(reader.UsesRawChannel());
    EXPECT_EQ(CCtApiBase::MutexSuffix(eReaderTypeLpt), "LPT01");
    EXPECT_EQ(CCtApiBase::EventSuffix(eReaderTypeLpt), "LPT");
    BYTE command[] = {0x20, 0x13, 0x01, 0x80, 0x00};
    BYTE answer[8] = {};
    // The length goes in as the room in the answer buffer, 8, and must come back as 0, so that a
    // caller who ignores the result code reads no stale bytes.
    WORD length = sizeof answer;
    EXPECT_EQ(reader.TransmitRaw(1, 2, command, sizeof command, answer, length), ERR_INVALID) << "not open";
    EXPECT_EQ(length, 0);
}

}  // namespace
}  // namespace rdrlink_test
