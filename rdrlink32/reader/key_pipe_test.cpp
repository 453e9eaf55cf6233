/*
 * Checks the mapping of CCID key codes to words, the masking of digits and prompt bytes in the
 * log, and a round trip through a real pipe within one process. The pipe test first writes with no
 * reading end, then opens one and reads back what was sent.
 */
#include "rdrlink32/reader/key_pipe.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace {

using namespace rdrlink_test;

TEST(KeyCodes, CcidCodesMapToWords) {
    struct Case {
        BYTE code;
        DWORD word;
    } cases[] = {{0, 0x10100000},   {1, 0x10100001},   {2, 0x10100002},   {3, 0xFFFF0000},
                 {4, 0x10100003},   {32, 0x10100006},  {128, 0x10200000}, {137, 0x10200009},
                 {138, 0x80100000}, {140, 0x8012001E}, {141, 0x80130000}, {160, 0xF0100000},
                 {161, 0xF0110000}, {162, 0xFFFF0000}};
    RecordingChannel channel;
    // The timeout of 30 shows only in the word of code 140, as 0x1E. Codes 3 and 162 stand for
    // those without a table entry.
    for (const Case& c : cases) EXPECT_EQ(MapCcidKeyCode(c.code, 30, &channel), c.word) << int(c.code);
    EXPECT_NE(channel.Log().find("CCID KEY MAP <00000003> -> <FFFF0000>"), std::string::npos);
    // The digits entered on the reader are PIN data: neither code nor word shows which digit.
    EXPECT_NE(channel.Log().find("CCID KEY MAP <********> -> <102000**>"), std::string::npos);
    // Code 137 is 0x89 and gives the word 0x10200009, so either number in the log would reveal the
    // digit 9.
    EXPECT_EQ(channel.Log().find("10200009"), std::string::npos);
    EXPECT_EQ(channel.Log().find("00000089"), std::string::npos);
}

using KeyPipeTest = testing_support::TempRootTest;

TEST_F(KeyPipeTest, WordsWithExtraBytesAndNoWaitWithoutAReader) {
    RecordingChannel channel;
    CKeyPressedPipe pipe;
    ASSERT_TRUE(pipe.Create(57));
    EXPECT_EQ(pipe.GetName(),
              "\\\\.\\pipe\\user\\" + std::to_string(platform::CurrentUserId()) + "\\vrnx_key_pressed_57");
    // Nobody reads yet: the write fails at once and is logged.
    pipe.Send(eKeyNum, {}, &channel);
    // A failed write logs the word in decimal; 269484032 is 0x10100000.
    EXPECT_NE(channel.Log().find("#Fehler beim Schreiben des KeyEvents <269484032>"), std::string::npos);

    CKeyPipeReader reader;
    ASSERT_EQ(reader.Open(57), 0u);
    pipe.Send(eKeyAppPv2Start, Bytes(37, 0x5A), &channel);
    pipe.Send(eKeyCancel, {}, &channel);
    DWORD word = 0;
    Bytes extra;
    // Both events are already in the pipe, so this read must stop exactly after the 37 extra bytes
    // for the next one to find its word.
    ASSERT_TRUE(reader.ReadEvent(word, extra));
    EXPECT_EQ(word, 0x20018025u) << "class 20, function 01, bit 15 and the count 37";
    EXPECT_EQ(extra, Bytes(37, 0x5A));
    ASSERT_TRUE(reader.ReadEvent(word, extra));
    EXPECT_EQ(word, eKeyCancel);
    EXPECT_TRUE(extra.empty());
    // The pipe is drained now, and an empty pipe gives false instead of a wait.
    EXPECT_FALSE(reader.ReadEvent(word, extra));
    EXPECT_EQ(channel.Log().find("5A 5A"), std::string::npos) << "a prompt's bytes are not logged";
    EXPECT_EQ(reader.Open(58), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
