// A user's own settings file and log in a folder the user names (an environment variable): read,
// rewritten and appended to only while folder and file belong to the caller, root or the root folder's
// owner and nobody else may write them, never through a link. Not the root's own files (root_files.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class OwnedFileStatus {
    kOk,
    kMissing,  // the folder may be trusted, the file does not exist
    kRefused,  // folder or file are not trusted (`why` says why)
    kError,    // the folder or file cannot be read
};

// Reads the whole file `name` (one component) of `folder`.
OwnedFileStatus ReadOwnedFile(const std::filesystem::path& folder, const char* name, std::string& content,
                              std::string& why);

// Replaces (or makes) the file `name` of a trusted folder through a new file and a rename, so that a
// reader never sees half a file; a file in its place that is not trusted is left alone. Mode 0644.
bool ReplaceOwnedFile(const std::filesystem::path& folder, const char* name, std::string_view content,
                      std::string& why);

// Appends to the file reached from a trusted `folder` through `components` (each one name, neither
// "." nor ".."); no link is followed on the way, a missing file is made for the user alone (0600), and
// an existing one must be trusted as well.
bool AppendToOwnedFile(const std::filesystem::path& folder, const std::vector<std::string>& components,
                       std::string_view bytes, std::string& why);

}  // namespace platform
