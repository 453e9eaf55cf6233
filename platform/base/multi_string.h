// Multi-strings as the system's interfaces pass lists of names: each name with its terminating zero,
// and one more zero at the end. Splitting reads up to the first empty name; joining writes the final
// zero. Not for the bytes of a registry value, which need not end in zeros.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace platform {

// The names of a multi-string; none for a null pointer.
inline std::vector<std::string> SplitMultiString(const char* multi) {
    std::vector<std::string> names;
    if (multi == nullptr) return names;
    for (const char* p = multi; *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

// The names as one multi-string (its zeros included in the size).
inline std::string JoinMultiString(const std::vector<std::string>& names) {
    std::string multi;
    for (const auto& name : names) {
        multi += name;
        multi += '\0';
    }
    multi += '\0';
    return multi;
}

}  // namespace platform
