/*
 * Checks how arguments are sorted into options and values, how lookups treat missing entries, and
 * which texts count as options. The parse rules are a table of argument lists with the map
 * expected from each, so a new rule needs only a new row.
 */
#include "common/system/cmd_line_options.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<const char*> args;  // after the program name
    // Holds every option that should result; the size is compared too, so an unexpected option
    // fails the case.
    std::map<std::string, std::vector<std::string>> expected;
};

TEST(CmdLineOptions, ParseRules) {
    const Case cases[] = {
        {"option and values",
         {"-o", "out.bin", "extra", "-v", "/x"},
         {{"-o", {"out.bin", "extra"}}, {"-v", {}}, {"/x", {}}}},
        {"option alone", {"-h"}, {{"-h", {}}}},
        {"minus digit is a value", {"-n", "-5"}, {{"-n", {"-5"}}}},
        {"repeated option keeps its first value", {"-f", "a", "-f", "b"}, {{"-f", {"a"}}}},
        {"later plain values still join", {"-f", "a", "-f", "b", "c"}, {{"-f", {"a", "c"}}}},
        {"values before the first option are ignored", {"loose", "-a", "1"}, {{"-a", {"1"}}}},
        {"single dash is a value", {"-a", "-"}, {{"-a", {"-"}}}},
    };
    for (const auto& c : cases) {
        // Parse skips the first entry as the program name, so one has to be put in front.
        std::vector<const char*> argv = {"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CCmdLineOptions options;
        EXPECT_EQ(options.Parse(static_cast<int>(argv.size()), argv.data()),
                  static_cast<int>(c.expected.size()))
            << c.name;
        for (const auto& [option, values] : c.expected) {
            EXPECT_TRUE(options.HasOption(option)) << c.name << " " << option;
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_EQ(options.GetValueAt(option, i), values[i]) << c.name;
            // The index just past the last value must give empty text, which also shows that no
            // extra value was stored.
            EXPECT_EQ(options.GetValueAt(option, values.size()), "") << c.name;
        }
    }
}

TEST(CmdLineOptions, LookupsAreExactAndDefaultsFillGaps) {
    const char* argv[] = {"prog", "-h", "-v", "2.0"};
    CCmdLineOptions options;
    options.Parse(4, argv);
    EXPECT_TRUE(options.HasOption("-h"));
    EXPECT_FALSE(options.HasOption("/h"));
    EXPECT_FALSE(options.HasOption("-H"));
    EXPECT_EQ(options.GetValue("-missing", 0, "1.0.0"), "1.0.0");
    // -h exists but has no value, because the next argument is an option itself; the default is
    // used just as for a missing option.
    EXPECT_EQ(options.GetValue("-h", 0, "1.0.0"), "1.0.0");
    EXPECT_EQ(options.GetValue("-v", 0, "1.0.0"), "2.0");
    EXPECT_EQ(options.GetValue("-v"), "2.0");
    // A new parse starts from an empty map.
    EXPECT_EQ(options.Parse(1, argv), 0);
    // The count of 1 covers only the program name, so nothing is added and the options of the
    // first parse are gone.
    EXPECT_FALSE(options.HasOption("-h"));
}

TEST(CmdLineOptions, OptionRule) {
    EXPECT_TRUE(CCmdLineOptions::IsOption("/CH"));
    EXPECT_TRUE(CCmdLineOptions::IsOption("--long"));
    EXPECT_FALSE(CCmdLineOptions::IsOption("-"));
    // The digit rule holds for both leading characters, so "/1" is a value just like "-5".
    EXPECT_FALSE(CCmdLineOptions::IsOption("/1"));
    EXPECT_FALSE(CCmdLineOptions::IsOption("x-y"));
}

}  // namespace
