// The prompt pipe's word helpers: reader ids, stop status, stack-PIN count, log texts without the
// PIN digit, and the command line's "-d" bound.
#include "cardprompt/pipe/prompt_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "ab52" and "Reader 52" both give 1, but by different paths: the first by its length, the second
// by 52 - 51. The last rows pin what text that is not a clean number gives: no digits 0, a sign is
// kept, and reading stops at the first letter.
TEST(PromptWords, ReaderIdFromName) {
    const struct {
        const char* name;
        int id;
    } cases[] = {{"", 1},          {"ab52", 1},       {"Reader 52", 1}, {"Reader 83", 32}, {"Reader 50", 1},
                 {"Reader 51", 1}, {"Reader AB", 0},  {"Reader 07", 7}, {"Reader -3", -3}, {"Reader 9x", 9}};
    for (const auto& c : cases) EXPECT_EQ(ReaderIdFromName(c.name), c.id) << c.name;
}

TEST(PromptWords, StopStatusAndCount) {
    EXPECT_EQ(StopStatusWord({}), 0);
    EXPECT_EQ(StopStatusWord({0x90}), 0);
    // Three bytes show that the status is taken from the end, not from the start.
    EXPECT_EQ(StopStatusWord({0x01, 0x63, 0xC2}), 0x63C2);
    EXPECT_TRUE(IsStopSuccess(0));
    EXPECT_TRUE(IsStopSuccess(0x9000));
    EXPECT_TRUE(IsStopSuccess(0x9F10));
    EXPECT_FALSE(IsStopSuccess(0x63C2));
    EXPECT_EQ(StackPinCount({}), 0);
    EXPECT_EQ(StackPinCount({3}), 3);
    // The fifth byte lies past the count and must not change it.
    EXPECT_EQ(StackPinCount({0x01, 0x02, 0, 0, 0x55}), 0x0201);
    EXPECT_EQ(StackPinCount({0xFF, 0xFF, 0xFF, 0xFF}), -1);
}

TEST(PromptWords, StartWordPinTimeout) {
    EXPECT_EQ(StartWordPinTimeout({}), 0u) << "none said";
    EXPECT_EQ(StartWordPinTimeout({0x41, 4, 3, 0, 0, 0}), 0u);
    // The search has to step over the 0x41 item and its four value bytes to reach tag 0x80.
    EXPECT_EQ(StartWordPinTimeout({0x41, 4, 3, 0, 0, 0, 0x80, 1, 30}), 30u);
    EXPECT_EQ(StartWordPinTimeout({0x80, 2, 0, 30}), 255u) << "any other length counts as 255";
    // The item announces five bytes but only one follows, so the result is 0 and not the 255 of an
    // odd length.
    EXPECT_EQ(StartWordPinTimeout({0x80, 5, 30}), 0u) << "a cut item is not read";
}

// The key word carries 7 in its low bits; comparing the whole text proves that the digit appears
// nowhere in it.
TEST(PromptWords, LogTextCarriesNoKeyData) {
    const std::string text = PromptWordLogText(0x10200007, 0);
    EXPECT_EQ(text, "Class: 0x10 - Func: 0x20 - Extra: 0 Bytes");
    EXPECT_EQ(PromptWordLogText(0x20010000, 12), "Class: 0x20 - Func: 0x01 - Extra: 12 Bytes");
}

TEST(PromptWords, Arguments) {
    // An even number of valid hex digits, so only the length limit can be the reason for refusing
    // it.
    const std::string longHex(kMaxSecoderDataText + 2, 'A');
    const struct {
        std::vector<const char*> argv;
        std::string pipe;
        std::string reader;
        std::vector<BYTE> data;
    } cases[] = {
        {{"cardprompt"}, "", "", {}},
        {{"cardprompt", "-p"}, "", "", {}},
        {{"cardprompt", "-p", "TEST", "-r", "Pinpad 52"}, "TEST", "Pinpad 52", {}},
        {{"cardprompt", "-p", "SECODER_INFO", "-d", "0102 FF"}, "SECODER_INFO", "", {0x01, 0x02, 0xFF}},
        {{"cardprompt", "-p", "SECODER_INFO", "-d", "01G2"}, "SECODER_INFO", "", {}},
        {{"cardprompt", "-p", "SECODER_INFO", "-d", longHex.c_str()}, "SECODER_INFO", "", {}},
    };
    for (const auto& c : cases) {
        // These lists have no closing null pointer, unlike the argv of main, so parsing must keep
        // to the count.
        const PromptArguments arguments = ParsePromptArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(arguments.pipeName, c.pipe);
        EXPECT_EQ(arguments.readerName, c.reader);
        EXPECT_EQ(arguments.data, c.data) << c.argv.size();
    }
}

}  // namespace
