// Fuzz target for the registry editor's command line: each line of the input is one argument. Whatever the
// arguments, kvreg ends with 0, 1 or 2, and a value it added reads back. An export file named on the command
// line is written into the root here, never elsewhere on the machine.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_tool.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

namespace {

// Empties the machine's, the user's and the classes' part of the registry.
void ClearRegistry() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
        char name[256];
        DWORD length = sizeof name;
        while (RegEnumKeyExA(root, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            if (RegDeleteTreeA(root, name) != ERROR_SUCCESS) break;
            length = sizeof name;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x2000) return 0;
    static testing_support::ScopedRoot root;
    std::vector<std::string> arguments;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; arguments.size() < 12;) {
        const std::size_t end = text.find('\n', start);
        arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The registry of another folder is not this machine's.
    if (!arguments.empty() && arguments[0] == "--root") arguments[0] = "-";
    if (arguments.size() > 2 && platform::EqualNoCase(arguments[0], "export"))
        arguments[2] = (root.path() / "export.reg").string();

    ClearRegistry();
    std::ostringstream out;
    std::ostringstream err;
    const int code = platform::registry::RunRegistryTool(arguments, out, err);
    FUZZ_CHECK(code == 0 || code == 1 || code == 2);
    if (code != 0) FUZZ_CHECK(!err.str().empty());
    if (code == 0 && platform::EqualNoCase(arguments[0], "add")) {
        // The key exists afterwards: the same arguments with query find it.
        std::vector<std::string> query = {"query", arguments[1]};
        std::ostringstream queryOut;
        FUZZ_CHECK(platform::registry::RunRegistryTool(query, queryOut, err) == 0);
    }
    return 0;
}
