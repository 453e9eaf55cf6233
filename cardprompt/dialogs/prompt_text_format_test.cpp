// The checked formatter of language texts: conversions filled when their arguments fit, the text
// unchanged when one does not.
#include "cardprompt/dialogs/prompt_text_format.h"

#include <gtest/gtest.h>

namespace {

TEST(PromptTextFormatTest, FillsOnlyWhatFitsItsArguments) {
    struct Case {
        const char* format;
        std::string expected;
    };
    const Case withTextAndNumber[] = {
        {"Reader %s, %d s", "Reader R1, 42 s"},
        {"%ld and %hs", "%ld and %hs"},  // a number where a text is due
        {"%s %d %d", "%s %d %d"},         // more conversions than arguments
        {"%d %s", "%d %s"},               // the arguments the other way round
        {"%s %n", "%s %n"},               // a conversion that writes
        {"%s %*d", "%s %*d"},             // a width from the arguments
        {"%s %999d", "%s %999d"},         // a width beyond 255
        {"%s %p", "%s %p"},
        {"trailing %", "trailing %"},
        {"no conversion", "no conversion"},
    };
    for (const Case& c : withTextAndNumber) EXPECT_EQ(FormatPromptText(c.format, {"R1", 42}), c.expected) << c.format;
    EXPECT_EQ(FormatPromptText("%d to %d digits", {4, 8}), "4 to 8 digits");
    EXPECT_EQ(FormatPromptText("[%-4s][%5s][%.1s] %03d %x %%", {"R1", "R1", "R1", 42, 42}), "[R1  ][   R1][R] 042 2a %");
    EXPECT_EQ(FormatPromptText("%s", {std::string(1000, 'x')}), std::string(1000, 'x')) << "texts have no length limit";
}

}  // namespace
