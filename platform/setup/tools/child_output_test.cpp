// The escaping of another user's output over a stream of reads.
#include "platform/setup/tools/child_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavira_setup::ControlEscaper;

std::string Escaped(const std::vector<std::string>& pieces) {
    ControlEscaper escaper;
    std::string shown;
    for (const auto& piece : pieces) shown += escaper.Feed(piece);
    return shown + escaper.Finish();
}

TEST(ControlEscaper, EscapesControlsWhereverThePiecesAreCut) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"text, line ends and tabs", {"a b\tc\n"}, "a b\tc\n"},
        {"C0 controls and DEL", {"\x1b]0;t\x07x\x7f"}, "\\x1B]0;t\\x07x\\x7F"},
        {"a C1 control in UTF-8", {"a\xc2\x9b" "31m"}, "a\\x9B31m"},
        {"a C1 control in UTF-8 cut in two", {"a\xc2", "\x9b" "31m"}, "a\\x9B31m"},
        {"a lone 8-bit CSI", {"a\x9b" "31m"}, "a\\x9B31m"},
        {"a lone CSI after a cut", {"a", "\x9b"}, "a\\x9B"},
        {"letters in UTF-8 cut anywhere", {"\xc3", "\xa9\xe2\x82", "\xac", "\xf0\x9f\x94", "\x91"},
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
        {"an overlong form of CSI", {"\xe0\x82\x9b"}, "\\xE0\\x82\\x9B"},
        {"a lead byte without its sequence", {"\xe2" "A\xc2"}, "\\xE2A\\xC2"},
        {"a sequence the stream ends inside", {"a\xe2\x82"}, "a\\xE2\\x82"},
        {"a NUL", {std::string("a\0b", 3)}, "a\\x00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Escaped(c.pieces), c.shown) << c.what;
}

}  // namespace
