// The Java bridge setup's command line: options "/name", "/name:value" or "/name=value" (a value in
// double quotes may hold blanks), scanned from one text. Names compare in lower case unless the
// parser is case-sensitive. What the options mean is the application's business.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

class CCommandLineParser {
public:
    explicit CCommandLineParser(const std::string& commandLine = {}, BOOL caseSensitive = FALSE);

    // Empties the arrays and scans `commandLine` again.
    void Parse();
    void Parse(const std::string& commandLine);
    BOOL HasOption(const std::string& name) const;

    // Option names and values in the order found; an option without value has an empty one.
    const std::vector<std::string>& GetNames() const { return m_names; }
    const std::vector<std::string>& GetValues() const { return m_values; }

private:
    std::string m_commandLine;
    std::vector<std::string> m_names;
    std::vector<std::string> m_values;
    BOOL m_caseSensitive;
};
