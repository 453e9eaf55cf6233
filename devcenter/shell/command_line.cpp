/*
 * Splits and joins command line text and looks options up among its words; lookups share IndexOf,
 * so the first match counts.
 */
#include "devcenter/shell/command_line.h"

#include <cctype>
#include <cstdlib>

#include "platform/base/text_case.h"
#include "platform/client/processes/win_exec.h"

std::vector<std::string> SplitIntoWords(const std::string& line) { return platform::SplitCommandLine(line); }

std::string JoinCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        // An empty word is quoted too, or splitting the line would lose it.
        if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
            line += word;
            continue;
        }
        // Quoted: a quote is escaped by a backslash, and the backslashes before a quote (or the
        // closing one) are doubled.
        line += '"';
        std::size_t slashes = 0;
        for (char c : word) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // One backslash before a quote becomes 1 * 2 + 1 = 3; before another character it
            // stays one.
            line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        // The closing quote follows, so the backslash ending "C:\a b\" is doubled to keep that
        // quote unescaped.
        line.append(slashes * 2, '\\');
        line += '"';
    }
    return line;
}

int CDevCenterCommandLine::IndexOf(const std::string& option) const {
    for (std::size_t i = 0; i < m_words.size(); ++i)
        if (platform::EqualNoCase(m_words[i], option)) return static_cast<int>(i);
    return -1;
}

bool CDevCenterCommandLine::Has(const std::string& option) const { return IndexOf(option) >= 0; }

std::string CDevCenterCommandLine::ValueOf(const std::string& option) const {
    const int at = IndexOf(option);
    if (at < 0 || at + 1 >= static_cast<int>(m_words.size())) return {};
    const std::string& next = m_words[static_cast<std::size_t>(at) + 1];
    // In "/TRF /PORT 3" the word after /TRF is an option, so /TRF has no value.
    return !next.empty() && next[0] == '/' ? std::string() : next;
}

int CDevCenterCommandLine::GetPort() const {
    const std::string value = ValueOf("/PORT");
    // Only the first character is checked: "COM3" gives 1, "3x" gives 3.
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return 1;
    return std::atoi(value.c_str());
}
