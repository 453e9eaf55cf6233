// Command-line options: an argument vector turned into a map from option ("-o", "/x", exact and
// case-sensitive) to its values. It knows no particular program's options.
#pragma once

#include <map>
#include <string>
#include <vector>

class CCmdLineOptions {
public:
    // Empties the map and fills it from the arguments after the program name; returns the
    // number of options. A repeated option keeps its first entry, and the value taken with the
    // repetition is dropped; later plain arguments still join the current option's values.
    int Parse(int argc, const char* const* argv);

    // At least two characters, a leading "-" or "/", and no decimal digit second (so "-5" is a
    // value).
    static bool IsOption(const std::string& text);

    bool HasOption(const std::string& option) const;
    // The index-th value (from 0), or empty text.
    std::string GetValueAt(const std::string& option, size_t index) const;
    // The index-th value, or the default when the option or that value is missing.
    std::string GetValue(const std::string& option, size_t index = 0,
                         const std::string& defaultValue = {}) const;

private:
    std::map<std::string, std::vector<std::string>> options_;
};
