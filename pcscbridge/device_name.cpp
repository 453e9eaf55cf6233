// Reading the bridge's device name: the root folder and the reader binding of one pcscd slot.
// Nothing of it is trusted beyond its shape; the resource manager decides what the caller may use.
#include "pcscbridge/device_name.h"

#include <algorithm>
#include <cctype>

namespace pcscbridge {

namespace {

// Positions past the readers pcscd can hold at all are refused rather than never matched.
constexpr std::size_t kMaxPosition = 255;

}  // namespace

std::optional<DeviceName> ParseDeviceName(const std::string& quoted) {
    // pcscd's configuration keeps the quotes a value with blanks needs.
    const bool inQuotes = quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"';
    const std::string text = inQuotes ? quoted.substr(1, quoted.size() - 2) : quoted;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    DeviceName name;
    name.root = text.substr(0, colon);
    if (name.root.front() != '/') return std::nullopt;
    const std::string binding = text.substr(colon + 1);
    if (std::all_of(binding.begin(), binding.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        if (binding.size() > 3) return std::nullopt;
        name.position = static_cast<std::size_t>(std::stoul(binding));
        if (name.position > kMaxPosition) return std::nullopt;
        return name;
    }
    if (std::any_of(binding.begin(), binding.end(), [](unsigned char c) { return c < 0x20; })) return std::nullopt;
    name.reader = binding;
    return name;
}

}  // namespace pcscbridge
