/*
 * Sorts an argument vector into options and their values and answers lookups in the result. Parse
 * remembers the current option, and later plain arguments are added to it until the next option
 * appears.
 */
#include "common/system/cmd_line_options.h"

#include <cctype>

bool CCmdLineOptions::IsOption(const std::string& text) {
    // The cast is needed because isdigit is undefined for negative values, which a char above 127
    // can have.
    return text.size() >= 2 && (text[0] == '-' || text[0] == '/') &&
           !std::isdigit(static_cast<unsigned char>(text[1]));
}

int CCmdLineOptions::Parse(int argc, const char* const* argv) {
    options_.clear();
    if (argv == nullptr) return 0;
    std::string current;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        std::string argument = argv[i];
        if (IsOption(argument)) {
            current = argument;
            std::vector<std::string> values;
            if (i + 1 < argc && argv[i + 1] != nullptr && !IsOption(argv[i + 1]))
                values.emplace_back(argv[++i]);
            // Changes nothing when the option is already there, so a value read along with a
            // repetition is dropped.
            options_.try_emplace(current, std::move(values));
        } else if (auto it = options_.find(current); it != options_.end()) {
            // Before the first option current is empty, which is no key in the map, so such
            // arguments are ignored.
            it->second.push_back(argument);
        }
    }
    return static_cast<int>(options_.size());
}

bool CCmdLineOptions::HasOption(const std::string& option) const { return options_.contains(option); }

std::string CCmdLineOptions::GetValueAt(const std::string& option, size_t index) const {
    return GetValue(option, index, {});
}

std::string CCmdLineOptions::GetValue(const std::string& option, size_t index,
                                      const std::string& defaultValue) const {
    auto it = options_.find(option);
    if (it == options_.end() || index >= it->second.size()) return defaultValue;
    return it->second[index];
}
