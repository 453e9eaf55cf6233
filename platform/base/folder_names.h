// Finds a folder's entry by name without regard to case, as Windows paths are matched. Large
// folders are listed once and then kept current by the kernel's change notices, so that creating
// many new files in one folder costs no scan of the folder per file. Not a general file cache:
// names only, and only for the lookup of a name that does not exist as spelled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The name of the entry of `folder` that equals `name` without regard to case; nothing when there
// is none. The caller has already looked for the name as spelled.
std::optional<std::string> FindNameNoCase(const std::filesystem::path& folder, const std::string& name);

}  // namespace platform
