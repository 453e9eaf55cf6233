// Fuzz target for the Java bridge setup's command line: whoever starts the setup chooses it. Every option
// found has its value, names hold no separator, no option is found where no "/" stands, and every name found
// is an option the parser then has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sigtools/jvmdeploy/command_line_parser.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x4000) return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (BOOL caseSensitive : {FALSE, TRUE}) {
        CCommandLineParser parser(line, caseSensitive);
        parser.Parse();
        const auto& names = parser.GetNames();
        FUZZ_CHECK(names.size() == parser.GetValues().size());
        FUZZ_CHECK(names.size() <= static_cast<std::size_t>(std::count(line.begin(), line.end(), '/')));
        for (const auto& name : names) {
            FUZZ_CHECK(name.find_first_of(" :=") == std::string::npos);
            FUZZ_CHECK(parser.HasOption(name));
        }
        for (const auto& value : parser.GetValues()) FUZZ_CHECK(value.size() < line.size());
    }
    return 0;
}
