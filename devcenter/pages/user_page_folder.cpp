/*
 * Delegates page writes to the platform's per-user file writer and drops `why`, so callers see
 * just success or failure.
 */
#include "devcenter/pages/user_page_folder.h"

#include <string>

#include "platform/base/user_secret_file.h"

std::filesystem::path UserPageFolder() { return platform::UserOwnFolder(); }

bool WriteUserPage(const char* name, std::string_view text) {
    std::string why;
    return platform::WriteUserSecretFile(UserPageFolder(), name, text, why);
}
