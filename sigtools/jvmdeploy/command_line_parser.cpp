/*
 * Scans a command line for options that start with "/" and stores their names and values in two
 * arrays. A separator ends a name, and the scan goes on behind the value, so a slash inside a
 * value starts no option. HasOption searches the names of the last Parse; the constructor only
 * stores the text.
 */
#include "sigtools/jvmdeploy/command_line_parser.h"

#include "platform/base/text_case.h"

CCommandLineParser::CCommandLineParser(const std::string& commandLine, BOOL caseSensitive)
    : m_commandLine(commandLine), m_caseSensitive(caseSensitive) {}

void CCommandLineParser::Parse(const std::string& commandLine) {
    m_commandLine = commandLine;
    Parse();
}

void CCommandLineParser::Parse() {
    m_names.clear();
    m_values.clear();
    const std::string& line = m_commandLine;
    std::size_t pos = 0;
    for (;;) {
        pos = line.find('/', pos);
        if (pos == std::string::npos) return;
        ++pos;
        // A slash does not end a name: "/d/s" is the single option "d/s".
        const std::size_t nameEnd = line.find_first_of(" :=", pos);
        std::string name = line.substr(pos, nameEnd == std::string::npos ? std::string::npos : nameEnd - pos);
        pos = nameEnd == std::string::npos ? line.size() : nameEnd;
        std::string value;
        if (pos < line.size() && (line[pos] == ':' || line[pos] == '=')) {
            ++pos;
            if (pos < line.size() && line[pos] == '"') {
                // Up to the next quote that no backslash escapes; the backslash stays in the value.
                std::size_t end = ++pos;
                while (end < line.size() && !(line[end] == '"' && line[end - 1] != '\\')) ++end;
                value = line.substr(pos, end - pos);
                pos = end < line.size() ? end + 1 : end;
            } else {
                const std::size_t end = line.find(' ', pos);
                value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                pos = end == std::string::npos ? line.size() : end;
            }
        }
        // Both arrays grow together, so index i means the same option in each. HasOption lowers
        // the wanted name by the same rule.
        m_names.push_back(m_caseSensitive ? name : platform::ToLowerCase(name));
        m_values.push_back(value);
    }
}

BOOL CCommandLineParser::HasOption(const std::string& name) const {
    const std::string wanted = m_caseSensitive ? name : platform::ToLowerCase(name);
    for (const std::string& stored : m_names)
        if (stored == wanted) return TRUE;
    return FALSE;
}
