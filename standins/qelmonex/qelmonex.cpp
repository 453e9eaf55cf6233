// Stand-in for the partner's debug monitor: ProtOut appends every piece it is given to the file
// that the environment variable QELMONEX_FILE names (a Windows path of the root), one call per
// line as "tag|text" with a line feed written as "\n". Without the variable it drops the text.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/base/root.h"

extern "C" __attribute__((visibility("default"))) int ProtOut(int /*level*/, const char* tag,
                                                              const char* line) {
    const char* target = std::getenv("QELMONEX_FILE");
    if (target == nullptr || tag == nullptr || line == nullptr) return 0;
    auto path = platform::MapWindowsPath(target);
    if (!path) return 0;
    std::string record = std::string(tag) + "|";
    for (const char* p = line; *p != '\0'; ++p)
        record += (*p == '\n') ? std::string("\\n") : std::string(1, *p);
    record += "\n";
    std::ofstream file(*path, std::ios::binary | std::ios::app);
    file << record;
    return file ? 1 : 0;
}
