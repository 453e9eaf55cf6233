/*
 * Turns ZKA_SIG_HOME into an existing folder and splits configured file names into components
 * below it. The variable is read again at each call, so a change counts at once. The name check
 * looks at the text alone; whether a component is a link is left to the code that opens the file.
 */
#include "quillet/config/zka_sig_home.h"

#include <cstdlib>

#include "platform/base/root.h"

namespace {

std::string HomeVariable() {
    const char* home = std::getenv("ZKA_SIG_HOME");
    return home != nullptr ? home : "";
}

}  // namespace

std::optional<std::filesystem::path> ZkaSigHomeFolder(std::string* why) {
    const std::string home = HomeVariable();
    // An empty value counts as unset.
    std::string windows = home.empty() ? "\\" : home;
    // An absolute Linux path inside the machine's root is the same folder as its Windows form.
    const bool linuxForm = home.size() > 1 && home[0] == '/' && home[1] != '/';
    if (linuxForm) {
        if (auto inside = platform::ToWindowsPath(std::filesystem::path(home).lexically_normal())) windows = *inside;
    }
    auto folder = platform::MapWindowsPath(windows);
    std::error_code error;
    if (folder && std::filesystem::is_directory(*folder, error)) return folder;
    if (why != nullptr) {
        *why = "ZKA_SIG_HOME \"" + home + "\" names no folder";
        if (folder) *why += " (" + folder->string() + " is not an existing folder)";
        // Still equal to the input means that the conversion found no place inside the root.
        if (linuxForm && windows == home)
            *why += "; a Linux path must lie inside the machine's root " + platform::RootFolder().string();
    }
    return std::nullopt;
}

std::string ZkaSigConfFilePath() {
    const std::string home = HomeVariable();
    return home + (home.rfind('/', 0) == 0 ? "/" : "\\") + kZkaSigConfFileName;
}

std::optional<std::vector<std::string>> NameInsideFolder(const std::string& name) {
    if (name.empty() || name.find(':') != std::string::npos || HasControlCharacter(name)) return std::nullopt;
    std::vector<std::string> components;
    std::string current;
    // The end counts as a separator, so the last component is checked too: "logs\" leaves an empty
    // one and is refused.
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
        // A plain char may be signed; 0xE4 would then be negative and count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}
