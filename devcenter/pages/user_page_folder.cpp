#include "devcenter/pages/user_page_folder.h"

#include <cstdlib>
#include <string>

#include "platform/base/user_secret_file.h"

std::filesystem::path UserPageFolder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        return std::filesystem::path(cache) / "kavira";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/nonexistent") / ".cache" / "kavira";
}

bool WriteUserPage(const char* name, std::string_view text) {
    std::string why;
    return platform::WriteUserSecretFile(UserPageFolder(), name, text, why);
}
