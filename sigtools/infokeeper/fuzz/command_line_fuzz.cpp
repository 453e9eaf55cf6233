// Fuzz target for the info keeper's command line: each line of the input is one argument, the first the PC/SC
// reader name that names the shared block. Whatever the name, the keeper creates and maps the block through
// the system host or fails with its exit code; the console is kept ("-d") so that the fuzzer keeps its
// output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sigtools/infokeeper/info_keeper.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x1000) return 0;
    static testing_support::ScopedRoot root;
    std::vector<std::string> arguments;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; arguments.size() < 4;) {
        const std::size_t end = text.find('\n', start);
        arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (arguments.size() == 1) arguments.push_back("-d");
    if (arguments.size() == 2) arguments[1] = "-d";
    const int code = RunInfoKeeper(arguments, [] {});
    FUZZ_CHECK(code == 0 || code == kExitUsage || code == kExitCreateMemory || code == kExitMapMemory);
    if (arguments.size() > 2) FUZZ_CHECK(code == kExitUsage);
    return 0;
}
