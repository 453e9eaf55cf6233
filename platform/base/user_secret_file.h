// Files that only their user may read (stored credentials and the key they are encrypted with): a
// folder of the calling user's own, made 0700 with its missing parents, and files in it made 0600,
// replaced through a new file and a rename. They are read only while folder and file belong to the
// caller and nobody else may read or write them, and never through a link. Not a settings store
// others may see (the registry) and not for files that grant rights on the machine (root_files.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The suite's folder of the calling user's own, for what a program makes for its user alone (pages it
// shows, a report a user may not put into the machine's shared folders): "kavira" in the user's cache
// folder ($XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache). It names the folder; the
// writes below make it.
std::filesystem::path UserOwnFolder();

enum class SecretFileStatus {
    kOk,
    kMissing,  // the folder or the file does not exist
    kRefused,  // folder or file do not belong to the caller alone (`why` says why)
    kError,    // they cannot be read
};

SecretFileStatus ReadUserSecretFile(const std::filesystem::path& folder, const char* name, std::string& content,
                                    std::string& why);
// Makes the folder (and its missing parents, each 0700) when needed, then replaces the file.
bool WriteUserSecretFile(const std::filesystem::path& folder, const char* name, std::string_view content,
                         std::string& why);
// Removes the file; true when it is gone (or never was).
bool RemoveUserSecretFile(const std::filesystem::path& folder, const char* name, std::string& why);

}  // namespace platform
