/*
 * Derives the home folder and the configuration file path from the ZKA_SIG_HOME variable, read
 * anew on each call, and splits relative names into components. An unset variable counts as empty,
 * and both then lead to the root "\\".
 */
#include "quillet/zka_sig_home.h"

#include <cstdlib>

#include "platform/base/root.h"

namespace {

std::string HomeVariable() {
    const char* home = std::getenv("ZKA_SIG_HOME");
    return home != nullptr ? home : "";
}

}  // namespace

std::optional<std::filesystem::path> ZkaSigHomeFolder() {
    const std::string home = HomeVariable();
    return platform::MapWindowsPath(home.empty() ? "\\" : home);
}

std::string ZkaSigConfFilePath() { return HomeVariable() + "\\" + kZkaSigConfFileName; }

std::optional<std::vector<std::string>> NameInsideFolder(const std::string& name) {
    if (name.empty() || name.find(':') != std::string::npos || HasControlCharacter(name)) return std::nullopt;
    std::vector<std::string> components;
    std::string current;
    // The extra pass at i == name.size() puts the last component through the same test: "a/b"
    // gives {a, b}, while "/a", "a//b" and "a/" give nothing.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            if (current.empty() || current == "." || current == "..") return std::nullopt;
            components.push_back(current);
            current.clear();
        } else {
            current += name[i];
        }
    }
    return components;
}

bool HasControlCharacter(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}
