#include "quillet/config/conf_var.h"

#include <string_view>

std::string gConfVar(const ZkaSigConfFile& file, const std::string& section, const std::string& key) {
    if (!file.text) throw gConfVarException("ERROR: Unable to open config. file!");
    std::string_view rest = *file.text;
    bool inSection = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Files edited on Windows end their lines in CR LF; the CR is no part of the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            // Other headers do not end the section: the search runs on to the end of the file.
            if (line.size() >= 2 && line.substr(1, line.size() - 2) == section) inSection = true;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !inSection) continue;
        if (line.substr(0, equals) == key) return std::string(line.substr(equals + 1));
    }
    throw gConfVarException("ERROR: (" + file.name + "):[" + section + "]:" + key + " does not exist in config. file!");
}
