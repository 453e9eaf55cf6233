// Helpers for fuzz targets whose input is several texts at once (a registry value per line, one answer per
// request): the input is cut at lines that hold "%%" alone, so seeds stay readable and the fuzzer learns the
// separator from the comparisons it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_input {

inline std::vector<std::string> Split(const std::uint8_t* data, std::size_t size, std::size_t maxParts = 64) {
    constexpr std::string_view kSeparator = "\n%%\n";
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    while (parts.size() + 1 < maxParts) {
        const std::size_t at = rest.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kSeparator.size());
    }
    parts.emplace_back(rest);
    return parts;
}

// The part at `index`, or an empty text past the end.
inline const std::string& Part(const std::vector<std::string>& parts, std::size_t index) {
    static const std::string empty;
    return index < parts.size() ? parts[index] : empty;
}

}  // namespace fuzz_input
