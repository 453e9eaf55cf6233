#include "platform/registry/name_fold.h"

namespace platform::registry {

void AppendFolded(std::string& out, std::string_view name) {
    size_t start = out.size();
    out.append(name);
    for (size_t i = start; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        // a-z, and the Latin-1 small letters except the division sign (0xF7) and y-diaeresis
        // (0xFF), whose capital is not in the set.
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            out[i] = static_cast<char>(c - 0x20);
    }
}

std::string FoldName(std::string_view name) {
    std::string out;
    AppendFolded(out, name);
    return out;
}

}  // namespace platform::registry
