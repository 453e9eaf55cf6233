/*
 * Runs the parser over short command lines and compares the options found, in order, with the
 * expected pairs. A second test covers HasOption after repeated parses and in both case modes.
 */
#include "sigtools/jvmdeploy/command_line_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Joins the parser's parallel arrays into pairs, so that one comparison covers names, values and
// order.
Options Parsed(const std::string& line, BOOL caseSensitive = FALSE) {
    CCommandLineParser parser(line, caseSensitive);
    parser.Parse();
    Options options;
    for (std::size_t i = 0; i < parser.GetNames().size(); ++i)
        options.emplace_back(parser.GetNames()[i], parser.GetValues()[i]);
    return options;
}

TEST(CommandLineParser, NamesValuesAndQuotes) {
    // A slash inside a word still starts an option ("junk/D"), an option may follow a closing
    // quote directly, an unclosed quote runs to the end, and a lone "/" gives an empty name.
    struct Case {
        const char* line;
        Options options;
    } cases[] = {
        {"", {}},
        {"setup /S", {{"s", ""}}},
        {"/d /s", {{"d", ""}, {"s", ""}}},
        {"/sx", {{"sx", ""}}},
        {"junk/D junk /log:C:\\x.txt /mode=fast", {{"d", ""}, {"log", "C:\\x.txt"}, {"mode", "fast"}}},
        {"/dir:\"C:\\Program Files\\Java\" /s", {{"dir", "C:\\Program Files\\Java"}, {"s", ""}}},
        {"/t:\"say \\\"hi\\\"\"/s", {{"t", "say \\\"hi\\\""}, {"s", ""}}},
        {"/t:\"open to the end", {{"t", "open to the end"}}},
        {"/a: /b", {{"a", ""}, {"b", ""}}},
        {"/", {{"", ""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.line), c.options) << c.line;
    EXPECT_EQ(Parsed("/Log:X", TRUE), (Options{{"Log", "X"}})) << "case kept when case-sensitive";
}

TEST(CommandLineParser, HasOptionComparesWholeNames) {
    CCommandLineParser parser("/S /sx /Dialog");
    parser.Parse();
    EXPECT_TRUE(parser.HasOption("s"));
    EXPECT_TRUE(parser.HasOption("S"));
    EXPECT_TRUE(parser.HasOption("dialog"));
    // "d" is only the start of "dialog", which does not count.
    EXPECT_FALSE(parser.HasOption("d"));

    parser.Parse("/x");
    EXPECT_FALSE(parser.HasOption("s")) << "a new parse starts empty";

    CCommandLineParser exact("/S", TRUE);
    exact.Parse();
    EXPECT_TRUE(exact.HasOption("S"));
    EXPECT_FALSE(exact.HasOption("s"));
}

}  // namespace
